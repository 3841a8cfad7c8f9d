#include "qx_agent_tags.h"

#include <apr_general.h>
#include <apr_time.h>
#include <apr_network_io.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXInstance.h"
#include "qx_agent_readers.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qx_agent_settings.h"
#include "QXSys.h"
#include "QXBCISettings.h"

// ---- Static tag lists of the readers ----

// Parses and resolves `definitions` into the list while it is absent or empty.
bool fillTagList(QXProxyInstance_t* app, apr_hash_t** list, const char* definitions) {
  if (*list && apr_hash_count(*list) > 0) return false;
  if (!*list) *list = qxCreateInstanceMap(app);
  if (!app->propfilelist) app->propfilelist = qxCreateInstanceMap(app);
  if (!*list) return false;
  std::string copy(definitions);
  ParseTags(copy.data(), *list, app->propfilelist);
  processTags(*list);
  return true;
}

void storeTagJson(char** target, apr_hash_t* list, int adddefaulttags) {
  char* text = convertTagsToJson(list, adddefaulttags);
  if (!text) return;
  qxSetText(target, text);
  std::free(text);
}

// ---- Tags and attributes ----

static void setResolvedValue(QXTag_t* tag, const char* value) {
  std::free(tag->resolvedValue);
  tag->resolvedValue = value ? strndup(value, QX_TAG_TEXT_MAX) : nullptr;
}

// Takes over a value made by a resolver.
static void takeResolvedValue(QXTag_t* tag, char* value) {
  if (!value) return;
  setResolvedValue(tag, value);
  std::free(value);
}

int searchTagKey(const char* name, apr_hash_t* list) {
  return name && list && search_hashmap(name, list) ? 1 : 0;
}

int TagExistsinStaticList(const char* name) {
  if (!name || !*name) return 1;
  if (strcasecmp(name, "Technology") == 0) {
    QX_CTRL_LOG(0, "Info", "Tag %s exists in the fixed tag list.", name);
    return 1;
  }
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  if (searchTagKey(name, app->QXBCISetting.taglist)) {
    QX_CTRL_LOG(0, "Info", "Tag %s exists in the static tag list.", name);
    return 1;
  }
  if (searchTagKey(name, app->QXBCISetting.attributelist)) {
    QX_CTRL_LOG(0, "Info", "Tag %s exists in the static attribute list.", name);
    return 1;
  }
  return 0;
}

bool (*qxRegistrationHoldsMember)(const char* member) = nullptr;

int TagExistsinStaticListProxy(const char* name) {
  if (!QXProxy.proxyServerFlag || !name || !qxRegistrationHoldsMember) return 0;
  // The name as a JSON member: between double quotes and followed by a colon.
  char pattern[1024];
  std::snprintf(pattern, sizeof pattern, "\"%s\":", name);
  const bool found = qxRegistrationHoldsMember(pattern);
  if (found) QX_CTRL_LOG(0, "Info", "Tag %s exists in the registration's tags or attributes.", name);
  return found ? 1 : 0;
}

// A written name and the code it stands for.
struct QXNamedCode {
  const char* name;
  int code;
};

// The code of `text` in `table`, or `fallback`.
template <size_t N>
static int codeOfName(const QXNamedCode (&table)[N], const char* text, bool ignoreCase, int fallback) {
  if (!text) return fallback;
  for (const QXNamedCode& n : table)
    if ((ignoreCase ? strcasecmp(text, n.name) : std::strcmp(text, n.name)) == 0) return n.code;
  return fallback;
}

static constexpr QXNamedCode kNamespaceNames[] = {
    {"inline", namespace_inline}, {"json", namespace_json},       {"env", namespace_enviournment},
    {"qxs", namespace_qxs},       {"prop", namespace_propfile},   {"k8s", namespace_kubernetes},
    {"aws", namespace_aws},       {"gcp", namespace_gcp},         {"azure", namespace_ms_azure},
    {"sys", namespace_system},
};

qx_tag_namespace getnamespace(const char* text) {
  return static_cast<qx_tag_namespace>(codeOfName(kNamespaceNames, text, false, namespace_notused1));
}

// Notes the tag's parameter in the reading's list: c_file 1 when an earlier tag named it.
static void markTagParameter(QXTag_t* tag, apr_hash_t* propfilelist) {
  tag->c_file = 0;
  if (!propfilelist) return;
  if (search_hashmap(tag->tagParam, propfilelist)) {
    tag->c_file = 1;
    return;
  }
  if (char* key = strdup(tag->tagParam)) modify_hashmap(key, "1", propfilelist);
}

constexpr int QX_MAX_TAG_DEFINITIONS = 1024;

static QXTag_t* makeTag(const char* name, char** parts, int count) {
  auto* tag = static_cast<QXTag_t*>(std::calloc(1, sizeof(QXTag_t)));
  if (!tag) return nullptr;
  tag->tagName = strdup(name);
  tag->name_space = count > 0 ? strdup(parts[0]) : nullptr;
  tag->tagField = count > 1 ? strdup(parts[1]) : nullptr;
  tag->tagParam = count > 2 ? strdup(parts[count - 1]) : nullptr;
  if (!tag->tagName) {
    freeTag(tag);
    return nullptr;
  }
  return tag;
}

void ParseTags(char* text, apr_hash_t* list, apr_hash_t* propfilelist) {
  if (!text || !list) return;
  std::vector<char*> definitions(QX_MAX_TAG_DEFINITIONS);
  std::vector<char*> parts(QX_MAX_TAG_DEFINITIONS);
  int count = qxlb_get_tokens_with_multi_delimiter(text, definitions.data(), ",", QX_MAX_TAG_DEFINITIONS);
  for (int i = 0; i < count; ++i) {
    char* name = definitions[i];
    char* eq = std::strchr(name, '=');
    if (!eq) continue;
    *eq = 0;
    // The stored name is cut, so the clash check looks at the cut name too.
    if (std::strlen(name) > QX_TAG_TEXT_MAX) name[QX_TAG_TEXT_MAX] = 0;
    int nparts = qxlb_get_tokens_with_multi_delimiter(eq + 1, parts.data(), ":", QX_MAX_TAG_DEFINITIONS);
    if (TagExistsinStaticList(name)) continue;
    QXTag_t* tag = makeTag(name, parts.data(), nparts);
    if (!tag) continue;
    if (tag->tagParam) markTagParameter(tag, propfilelist);
    modify_hashmap(tag->tagName, tag, list);
  }
}

void QXInlineResolve(QXTag_t* tag) {
  if (tag->tagField) setResolvedValue(tag, tag->tagField);
}

void QXEnvTagResolve(QXTag_t* tag) {
  if (!tag->tagField) return;
  if (const char* v = envValue(tag->tagField)) setResolvedValue(tag, v);
}

void QXPQXSResolve(QXTag_t* tag) {
  // Before the settings file is first looked at, the tag names the file to read.
  if (!conf_file[0]) {
    if (!tag->tagParam) return;
    std::snprintf(conf_file, sizeof conf_file, "%s", tag->tagParam);
  }
  if (!tag->tagField) return;
  QXFile fp = openForReading(conf_file);
  if (!fp) return;
  char line[1024];
  while (std::fgets(line, sizeof line, fp.get())) {
    cutAtLineEnd(line);
    if (char* value = search_keyword(line, tag->tagField)) {
      setResolvedValue(tag, value);
      return;
    }
  }
}

char* search_keyword_propfile(const char* text, const char* key) {
  if (!text || !key || !*key) return nullptr;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t pos = line.find(key);
    if (pos == std::string_view::npos) continue;
    if (pos > 0 && line[pos - 1] != ' ' && line[pos - 1] != '\t') continue;
    size_t sep = line.find(':', pos);
    if (sep == std::string_view::npos) sep = line.find('=', pos);
    if (sep == std::string_view::npos) continue;
    size_t start = line.find_first_not_of(" \t", sep + 1);
    if (start == std::string_view::npos) continue;
    std::string_view value = line.substr(start, QX_TAG_TEXT_MAX);
    return strndup(value.data(), value.size());
  }
  return nullptr;
}

static bool resolveFromProperties(QXTag_t* tag, const char* text) {
  char* value = search_keyword_propfile(text, tag->tagField);
  if (!value) return false;
  takeResolvedValue(tag, value);
  tag->c_file = 2;
  return true;
}

constexpr size_t QX_PROPFILE_BUFFER = 1024 * 1024;

void QXPropfileResolve(QXTag_t* tag, apr_hash_t* list) {
  if (!tag->tagParam) return;
  QXFile fp = openForReading(tag->tagParam);
  if (!fp) return;
  std::vector<char> text(QX_PROPFILE_BUFFER, 0);
  (void)std::fread(text.data(), 1, QX_PROPFILE_BUFFER - 1, fp.get());
  if (tag->tagField) resolveFromProperties(tag, text.data());
  // One read serves every tag of the list that names the same file.
  for (QXTag_t* other : qxTagsOf(list))
    if (other->c_file == 1 && other->tagField && other->tagParam && std::strcmp(other->tagParam, tag->tagParam) == 0)
      resolveFromProperties(other, text.data());
}

char* OSTag() {
  QXFile fp = openForReading(qxOsReleasePath);
  if (!fp) return nullptr;
  static constexpr std::string_view kPrettyName = "PRETTY_NAME=";
  char line[1024];
  while (std::fgets(line, sizeof line, fp.get())) {
    if (std::strncmp(line, kPrettyName.data(), kPrettyName.size()) != 0) continue;
    char* value = line + kPrettyName.size();
    if (*value == '"') ++value;
    value[std::strcspn(value, "\"\n")] = 0;
    return strdup(value);
  }
  return nullptr;
}

int hasAPI(QXTag_t* tag) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !tag->tagField) return 0;
  const char* field = tag->tagField;
  if (strcasecmp(field, "agentType") == 0) {
    setResolvedValue(tag, app->QXBCISetting.agentType);
  } else if (strcasecmp(field, "machineType") == 0) {
    setResolvedValue(tag, "Linux");
  } else if (strcasecmp(field, "OS") == 0) {
    takeResolvedValue(tag, OSTag());
  } else if (strcasecmp(field, "version") == 0) {
    setResolvedValue(tag, app->QXBCISetting.agentVersion);
  } else {
    return 0;
  }
  return 1;
}

// ---- Tag scripts ----

struct ProvidedScript {
  qx_tag_script script;
  const char* path;  // under the agent home
};

static constexpr ProvidedScript kProvidedScripts[] = {
    {QX_SCRIPT_SYSTEM, "/scripts/script.sh"},
    {QX_SCRIPT_AWS, "/scripts/awsmetadataresolver.sh"},
    {QX_SCRIPT_GCP, "/scripts/gcpmetadataresolve.sh"},
    {QX_SCRIPT_AZURE, "/scripts/azuremetadataresolve.sh"},
};

static constexpr const char* kJsonScript = "/scripts/jsonfilemetadataresolve.sh";

static std::string homeFile(const char* relative) { return std::string(orEmptyText(getQXHome())) + relative; }

// The real path of `script` when it is a regular file inside the agent's own
// scripts folder; empty otherwise. Tag definitions come from the environment
// and settings files, and may name nothing else to run.
static std::string agentScriptPath(const char* script) {
  char folder[PATH_MAX];
  char real[PATH_MAX];
  if (!getQXHome() || !realpath(homeFile("/scripts").c_str(), folder) || !realpath(script, real)) return {};
  std::string_view path(real);
  std::string prefix = std::string(folder) + "/";
  struct stat st{};
  if (!path.starts_with(prefix) || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return real;
}

// The last line of a file (pieces of at most 1,023 characters), cut at its LF.
static char* lastLineOf(FILE* fp) {
  char line[1024];
  char last[1024] = "";
  while (std::fgets(line, sizeof line, fp)) std::memcpy(last, line, sizeof line);
  last[std::strcspn(last, "\n")] = 0;
  return last[0] ? strndup(last, QX_TAG_TEXT_MAX) : nullptr;
}

static bool waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return true;
}

// Runs `script` through /bin/bash with an empty environment and returns the
// last line it printed, or null. The arguments go to the script as they are:
// no shell reads them.
static char* runTagScript(const char* script, const std::vector<std::string>& args) {
  std::string path = script ? agentScriptPath(script) : std::string();
  if (path.empty()) {
    QX_LOG("CONTROL_THREAD", "Error", "Script '%s' is not a file of the agent's scripts folder; not run",
           script ? script : "(null)");
    return nullptr;
  }
  if (access(path.c_str(), R_OK) != 0) return nullptr;
  std::error_code ec;
  std::string outName = (std::filesystem::temp_directory_path(ec) / "qx_tag_XXXXXX").string();
  if (ec) outName = "/tmp/qx_tag_XXXXXX";
  int fd = mkostemp(outName.data(), O_CLOEXEC);
  if (fd < 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not create the output file of script '%s': %s", path.c_str(),
           std::strerror(errno));
    return nullptr;
  }
  std::vector<char*> argv{const_cast<char*>("bash"), path.data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  char* value = nullptr;
  if (rc != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not start script '%s': %s", path.c_str(), std::strerror(rc));
  } else if (!waitForChild(pid)) {
    QX_LOG("CONTROL_THREAD", "Error", "Could not wait for script '%s': %s", path.c_str(), std::strerror(errno));
  } else if (lseek(fd, 0, SEEK_SET) == 0) {
    if (FILE* out = fdopen(dup(fd), "r")) {
      value = lastLineOf(out);
      std::fclose(out);
    }
  }
  close(fd);
  unlink(outName.c_str());
  return value;
}

char* scriptRes(const char* script, const char* argument, int passEnvName) {
  std::vector<std::string> args{argument ? argument : ""};
  if (passEnvName)
    if (const char* env = envValue("TRV_APP_AGENT_ENV_NAME")) args.emplace_back(env);
  return runTagScript(script, args);
}

void resolveScript(QXTag_t* tag, qx_tag_script script) {
  if (!tag->tagField) return;
  std::string path;
  if (script == QX_SCRIPT_PARAM) {
    if (!tag->tagParam) return;
    path = tag->tagParam;
  } else {
    for (const ProvidedScript& p : kProvidedScripts)
      if (p.script == script) path = homeFile(p.path);
  }
  takeResolvedValue(tag, scriptRes(path.c_str(), tag->tagField, script == QX_SCRIPT_AWS));
}

void resolvejson(QXTag_t* tag) {
  if (!tag->tagParam || !tag->tagField || access(tag->tagParam, R_OK) != 0) return;
  char* value = runTagScript(homeFile(kJsonScript).c_str(), {tag->tagParam, tag->tagField});
  if (value && std::strcmp(value, "null") == 0) {
    std::free(value);
    value = nullptr;
  }
  takeResolvedValue(tag, value);
}

void QXSystemResolve(QXTag_t* tag) {
  if (!tag->tagField) return;
  if (tag->tagParam) {
    resolveScript(tag, QX_SCRIPT_PARAM);
    return;
  }
  if (!hasAPI(tag)) resolveScript(tag, QX_SCRIPT_SYSTEM);
}

// ---- Parameter files ----

int ColPresent(FILE* fp) {
  if (!fp) return 0;
  std::rewind(fp);
  char line[256];
  int looked = 0;
  while (looked < 4 && std::fgets(line, sizeof line, fp)) {
    if (line[0] == 0 || std::strchr("\t\n\r #", line[0])) continue;
    ++looked;
    if (!std::strchr(line, ':') && !std::strchr(line, '=')) return 0;
  }
  return 1;
}

static constexpr QXNamedCode kSuffixKinds[] = {
    {".txt", QX_FILE_PROPERTIES}, {".prop", QX_FILE_PROPERTIES}, {".properties", QX_FILE_PROPERTIES},
    {".conf", QX_FILE_PROPERTIES}, {".sh", QX_FILE_SCRIPT},       {".bat", QX_FILE_SCRIPT},
    {".json", QX_FILE_JSON},
};

int filetype(const char* path) {
  QXFile fp = openForReading(path);
  if (!fp) return QX_FILE_UNKNOWN;
  if (const char* dot = std::strrchr(path, '.')) return codeOfName(kSuffixKinds, dot, true, QX_FILE_UNKNOWN);
  char line[1024];
  if (!std::fgets(line, sizeof line, fp.get())) return QX_FILE_UNKNOWN;
  if (line[0] == '{') return QX_FILE_JSON;
  if (std::strncmp(line, "#!", 2) == 0 || std::strncmp(line, "@echo", 5) == 0) return QX_FILE_SCRIPT;
  return ColPresent(fp.get()) ? QX_FILE_PROPERTIES : QX_FILE_UNKNOWN;
}

static void resolveByParameterKind(QXTag_t* tag, apr_hash_t* list) {
  switch (filetype(tag->tagParam)) {
    case QX_FILE_PROPERTIES: QXPropfileResolve(tag, list); break;
    case QX_FILE_JSON: resolvejson(tag); break;
    case QX_FILE_SCRIPT: resolveScript(tag, QX_SCRIPT_PARAM); break;
    default: break;
  }
}

static void resolveCloudTag(QXTag_t* tag, apr_hash_t* list, qx_tag_script script) {
  if (tag->tagParam)
    resolveByParameterKind(tag, list);
  else
    resolveScript(tag, script);
}

void QXawsResolve(QXTag_t* tag, apr_hash_t* list) { resolveCloudTag(tag, list, QX_SCRIPT_AWS); }
void QXCloudGCPResolver(QXTag_t* tag, apr_hash_t* list) { resolveCloudTag(tag, list, QX_SCRIPT_GCP); }
void QXAZUREResolver(QXTag_t* tag, apr_hash_t* list) { resolveCloudTag(tag, list, QX_SCRIPT_AZURE); }

void QXk8sResolve(QXTag_t* tag, apr_hash_t* list) {
  if (!tag->tagParam) {
    QX_LOG("CONTROL_THREAD", "Error", "other field is mandatory while resolving k8s");
    return;
  }
  resolveByParameterKind(tag, list);
}

static void resolveTag(QXTag_t* tag, apr_hash_t* list) {
  switch (getnamespace(tag->name_space)) {
    case namespace_inline: QXInlineResolve(tag); break;
    case namespace_enviournment: QXEnvTagResolve(tag); break;
    case namespace_qxs: QXPQXSResolve(tag); break;
    case namespace_propfile:
      if (tag->tagParam && *tag->tagParam) QXPropfileResolve(tag, list);
      break;
    case namespace_system: QXSystemResolve(tag); break;
    case namespace_aws: QXawsResolve(tag, list); break;
    case namespace_gcp: QXCloudGCPResolver(tag, list); break;
    case namespace_ms_azure: QXAZUREResolver(tag, list); break;
    case namespace_kubernetes: QXk8sResolve(tag, list); break;
    case namespace_json: resolvejson(tag); break;
    default: break;
  }
  if (tag->resolvedValue) QX_CTRL_LOG(1, "Info", "Tag '%s' resolved to '%s'", tag->tagName, tag->resolvedValue);
}

void processTags(apr_hash_t* list) {
  for (QXTag_t* tag : qxTagsOf(list)) {
    if (tag->c_file == 2 || !tag->name_space) continue;
    resolveTag(tag, list);
  }
}
