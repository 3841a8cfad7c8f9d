// The collector's method files, applied to the method table: the
// instrumentation profile (the methods the language agent instruments), the
// entry-point file (entry points, callouts, custom callouts, custom logs) and
// the method-monitor list (the methods the method monitor counts).
// Each is applied to a copy of the current version under the method-table
// lock and published whole when it is done; new methods get the next ids and
// are announced with record 5.
#pragma once

#include <apr_pools.h>

#include <cstddef>

struct node_t;

// Applies a profile; null re-marks a fresh copy and parses nothing.
void setMethodHashMapNode(const char* profile);
// Applies the entry-point file.
void parseEntryFile(const char* buffer);
// Applies the method-monitor list: the listed methods are counted by the method
// monitor under their display names; methods missing from it no longer are.
void parseMethodMonitor(const char* buffer);

// The readers on a given version; the caller holds the lock.
void readInstrProfFileRTC(node_t* node, const char* buffer);
void readEntryPointLines(node_t* node, const char* buffer);

// The saved copies in the agent home ("instrProfile.txt", "entryPointFile.txt"), without a final newline.
void makingFileOfInstrMethod(const char* buffer);
void makingFileOfEntryPoint(const char* buffer);
// Read the saved copies back (at most 10,239 bytes) and apply them as the profile or the
// entry-point file: 1 when the copy is missing or cannot be opened, else 0.
int readingFileInstrProfile();
int readingEntryPointfile();

// A second reader of the profile's lines: each listed method becomes a new record filed as written
// (its signature stays in the key) in place of the one it had, not announced; the sixth field is
// the kind of a callout (bit 2) or the name of its custom callout (bit 8); callouts and monitored
// methods are bound to their monitors; a new database backend record and a new begin-request method
// follow. Always 0.
int readInstrProfFile(apr_pool_t* pool, const char* buffer);
