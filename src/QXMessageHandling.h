// Structured messages of the control connection: a header line beginning
// "QexalonMessage 2.0;" with Key:Value fields, optionally followed by a
// percent-encoded body. The message record, the header parser, the body codec
// and the builders of the agent's own header lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

enum MessageName_t {
  QX_MESSAGE_UNKNOWN = 0,
  QX_MESSAGE_MEMORY_PROFILER = 1,
  QX_MESSAGE_MUTEX_LOCK = 2,
  QX_MESSAGE_APP_MIREX_INJECT = 3,
};
enum MessageType_t { QX_MESSAGE_TYPE_REQUEST = 0, QX_MESSAGE_TYPE_RESPONSE = 1 };
enum MessageComponent_t {
  QX_MESSAGE_COMPONENT_AGENT = 0,
  QX_MESSAGE_COMPONENT_DOTNETAGENT = 1,
  QX_MESSAGE_COMPONENT_KY = 2,
  QX_MESSAGE_COMPONENT_UI = 3,
  QX_MESSAGE_COMPONENT_QXC = 4,
  QX_MESSAGE_COMPONENT_OTHERS = 5,
};
enum MessageOperation_t {
  QX_OPERATION_FILE = 0,
  QX_OPERATION_NONE = 1,
  QX_OPERATION_FORWARD = 2,
  QX_OPERATION_BOTH = 3,
  QX_OPERATION_OTHERS = 4,
};
enum MessageConnectionType_t { QX_CONNECTION_SAME = 0, QX_CONNECTION_NEW = 1 };
enum MessageBodyType_t {
  QX_CONTENT_TEXT = 0,
  QX_CONTENT_JSON = 1,
  QX_CONTENT_XML = 2,
  QX_CONTENT_BINARY = 3,
  QX_CONTENT_OTHERS = 4,
};

constexpr int QX_MSG_TEXT_SIZE = 131072;
constexpr int QX_MSG_ORIG_SIZE = 4096;
// The longest body the handler keeps (its window adds the two closing newlines).
constexpr int QX_MSG_MAX_BODY = 131068;

// One structured message; heap-allocated and zero-filled (`new QXMessage_t{}`) by its receiver.
struct QXMessage_t {
  char version[4];
  uint64_t txnId;
  uint32_t seqNo;
  int8_t priority;
  char encoding[16];
  MessageComponent_t srcComp;
  MessageComponent_t destComp;
  char tier[32];
  char server[32];
  char instance[1024];
  MessageName_t msgName;
  MessageType_t msgType;
  int8_t ack;
  char status[8];
  int stop;  // a fault-injection request was stopped: its reply reads "Stopped"
  char msg[QX_MSG_TEXT_SIZE];
  MessageOperation_t operation;
  char subOperation[QX_MSG_TEXT_SIZE];
  MessageBodyType_t contentType;
  int64_t contentLen;
  MessageConnectionType_t connType;
  int timeout;
  int mirex_timeout;  // requested fault-injection duration, seconds
  time_t msg_time;
  char BWMID[1024];
  char PODName[1024];
  char body[QX_MSG_TEXT_SIZE];         // as received, still percent-encoded
  char orig_message[QX_MSG_ORIG_SIZE];  // the received header line
};

const char* msgNameToString(int value);
const char* msgTypeToString(int value);
const char* componentToString(int value);
const char* operationToString(int value);
const char* connTypeToString(int value);
const char* contentTypeToString(int value);

// Parses the header line in place (separators are overwritten): 0 parsed, 1 not
// (the record's msg then reads "invalid message").
int parseRecdMessage(char* msg, QXMessage_t* QXMessage);
int parseHeaders(char* headers, QXMessage_t* QXMessage);

// Decodes the record's body into `buff` (always NUL-terminated); a non-zero
// `ignoreSpecialChars` also turns "+" into a blank.
void decodeBody(const QXMessage_t* QXMessage, char* buff, size_t buff_len, int ignoreSpecialChars);
// Percent-encodes at most `blen` characters of `body` into a new heap text (released with
// std::free) stored through `encMsg`: its length, or -1 when memory ran out.
int encodeBody(const char* body, size_t blen, char** encMsg);

// The agent's header lines, each into the caller's buffer of `size` bytes; the
// length written goes through `len` (at most size - 1).
void createMessage(const QXMessage_t* QXMessage, char* msg, size_t size, int* len);
// The line that names a file (Operation:File, the file name as SubOperation); the reply buffer of
// QX_MSG_ORIG_SIZE bytes it is meant for holds it whole unless the texts are long.
void createMessageForMutexLock(const QXMessage_t* QXMessage, char* msg, size_t size, int* len, const char* filename);
void createMessageForMirex(const QXMessage_t* QXMessage, char* msg, size_t size, int* len);
// The error reply; adds one to the record's seqNo first.
void createErrorMsgRes(QXMessage_t* QXMessage, char* msg, size_t size, int* len);
