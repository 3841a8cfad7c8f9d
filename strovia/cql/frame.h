// CQL native protocol v4 frames and the notations of their bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::cql {

constexpr uint8_t kVersion = 4;
constexpr uint8_t kResponseBit = 0x80;
constexpr size_t kHeaderSize = 9;
constexpr uint32_t kMaxBody = 256u << 20;

enum Opcode : uint8_t {
    kError = 0x00, kStartup = 0x01, kReady = 0x02, kAuthenticate = 0x03, kOptions = 0x05, kSupported = 0x06,
    kQuery = 0x07, kResult = 0x08, kPrepare = 0x09, kExecute = 0x0A, kRegister = 0x0B,
};

enum ResultKind : int32_t { kVoid = 1, kRows = 2, kSetKeyspace = 3, kPrepared = 4, kSchemaChange = 5 };

enum Consistency : uint16_t { kOne = 0x0001, kQuorum = 0x0004 };

enum ColumnType : uint16_t { kBigint = 0x0002, kInt = 0x0009, kUuid = 0x000C, kVarchar = 0x000D, kInet = 0x0010, kSet = 0x0022 };

struct Frame {
    uint8_t version = kVersion;
    uint8_t flags = 0;
    int16_t stream = 0;
    uint8_t opcode = 0;
    std::string body;
};

struct Header {
    uint8_t version, flags;
    int16_t stream;
    uint8_t opcode;
    uint32_t length;
};
Header parse_header(const unsigned char* bytes);
std::string encode_frame(const Frame& f);

class Writer {
public:
    Writer& u8(uint8_t v);
    Writer& u16(uint16_t v);
    Writer& i32(int32_t v);
    Writer& i64(int64_t v);
    Writer& string(std::string_view s);       // [string]: short length
    Writer& long_string(std::string_view s);  // [long string]
    Writer& short_bytes(std::string_view s);
    Writer& bytes(std::optional<std::string_view> s);  // nullopt: null
    Writer& string_map(const std::map<std::string, std::string>& m);
    Writer& string_multimap(const std::map<std::string, std::vector<std::string>>& m);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads the notations; a read past the end leaves ok() false and returns
// empty values.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    uint8_t u8();
    uint16_t u16();
    int32_t i32();
    int64_t i64();
    std::string string();
    std::string long_string();
    std::string short_bytes();
    std::optional<std::string> bytes();
    std::map<std::string, std::string> string_map();
    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == data_.size(); }

private:
    std::string_view take(size_t n);
    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// "code 0xNNNN: message" from an ERROR body.
std::string describe_error(std::string_view body);

}  // namespace strovia::cql
