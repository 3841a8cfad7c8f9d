// The header dictionary of an instance: every header name the capture sees,
// and every value of the headers captured by id, gets an id that is announced
// once to the collector as record 6. Ids come from the instance's counter
// `httpid` and are never reused; texts are compared exactly (case kept).
#pragma once

#include <functional>
#include <string_view>

// What a capture takes of an entry: copied out, so that emptying the dictionary
// or a list-file reload never frees what a capture is reading.
struct QXHeaderId {
  int id = 0;
  bool valueAsId = false;
};

// Entries one run may add (names and value texts together). Past it a text gets no id; the drops
// are counted and the first is logged.
constexpr int QX_HTTP_DICTIONARY_MAX_ENTRIES = 4096;
// What one thread keeps of the entries it has looked up, so that a known text costs no lock: at most this
// many texts (the copies start afresh when full), none longer than QX_HTTP_THREAD_COPY_TEXT_MAX bytes.
// Memory thus stays bounded per thread, whatever the run cap and the texts.
constexpr int QX_HTTP_THREAD_COPIES_MAX = 256;
constexpr int QX_HTTP_THREAD_COPY_TEXT_MAX = 128;
// A record 6 line holds at most this many bytes, its newline included.
constexpr int QX_RECORD6_MAX_BYTES = 1023;

// Makes the instance's dictionary holder and lock (once; they live as long as the control pool).
void QXHttpInit();
// Makes sure the dictionary exists: lookups find nothing until it does.
void initHttpHashMapNode();
bool httpDictionaryExists();

// Looks `text` up; when it is absent and `add` is set, gives it the next id and announces it by
// record 6 (while the data thread runs). False when there is no dictionary, the text is absent, or it
// cannot be added (run cap reached, text too long for record 6, a line break or comma in it).
bool searchAndUpdatehttpHashMapNode(std::string_view text, bool add, QXHeaderId* out);
// The entry's direction text from the header list file ("" for none); false when absent.
bool httpHeaderDirection(std::string_view name, char* type, int size);

// Marks the names of a comma list as captured by id (adding missing names); marks only add.
void updateHashMapForhdrListForValueAsId(const char* list);
// Handler of the header list file: loads its lines, then applies the stored value-as-id list.
void setHttpHashMapNode(const char* fileText);
// Empties the dictionary; the id counter goes on.
void free_HttpHashMapNode();

// The record 6 line of a text and its id in `line`, or 0 when it does not fit (such a text gets no id).
int qxFormatHeaderRecord(char* line, size_t size, std::string_view text, int id);
// Calls `visit` with every entry's text and id under the dictionary's lock, until it answers false:
// the visitor copies what it needs and writes nothing. Nothing without a dictionary.
void qxForEachHeaderEntry(const std::function<bool(std::string_view text, int id)>& visit);

// Record 6 of every entry, in id order, on the running data connection: the ids that the list file and
// the value-as-id list gave while no data connection ran. Lines are copied under the lock, written after it,
// by `write` (null: into the data pool). False when a write failed.
bool qxAnnounceHeaderEntries(bool (*write)(const char* data, int len) = nullptr);

// Texts the calling thread holds copies of.
int qxHeaderCopiesOfThisThread();
// Texts refused in this run because the dictionary was full.
long long qxHttpDictionaryDrops();
// Entries held now.
int qxHttpDictionarySize();
