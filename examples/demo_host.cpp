// A small host: starts the agent core with a fresh home directory and shows
// where the trace log and the API log are, with their first lines.
#include <qxcore.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> filesStartingWith(const std::string& dir, const char* prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

void printHead(const std::string& path, int lines) {
  std::printf("%s\n", path.c_str());
  FILE* fp = std::fopen(path.c_str(), "r");
  if (!fp) return;
  char line[4096];
  for (int i = 0; i < lines && std::fgets(line, sizeof line, fp); ++i) std::printf("    %s", line);
  std::printf("\n");
  std::fclose(fp);
}

std::string makeHome() {
  char tmpl[] = "/tmp/qxdemo-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  std::string home = tmpl;
  std::string agent = home + "/cppAgent";
  mkdir(agent.c_str(), 0755);
  if (FILE* fp = std::fopen((agent + "/version").c_str(), "w")) {
    std::fputs("# qxcore demo\n4.1.0 BUILD 22\n", fp);
    std::fclose(fp);
  }
  return home;
}

}  // namespace

int main() {
  std::string home = makeHome();
  if (home.empty()) return 1;
  setenv("QXHOME", home.c_str(), 1);
  setenv("TRV_APP_AGENT_LOGGINGLEVEL", "INFO", 1);
  std::printf("agent home: %s\n", home.c_str());
  std::printf("starting the agent core (qx_init2 blocks its caller for 30 seconds)...\n");
  std::fflush(stdout);
  qx_init2("cppAgent", "demo", "v1.0.0", "demoHost");

  std::string logs = home + "/cppAgent/logs";
  std::printf("\ntrace log:\n");
  for (const std::string& f : filesStartingWith(logs, "qx_trace_")) printHead(f, 4);
  std::printf("API log:\n");
  for (const std::string& f : filesStartingWith(logs, "qx_sdk_")) printHead(f, 4);

  agent_shutdown();
  qx_free();
  std::printf("agent shut down\n");
  return 0;
}
