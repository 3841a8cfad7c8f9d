#include "cql/frame.h"

#include <cstdio>

namespace strovia::cql {

Header parse_header(const unsigned char* b) {
    return Header{b[0], b[1], static_cast<int16_t>((b[2] << 8) | b[3]), b[4],
                  (uint32_t(b[5]) << 24) | (uint32_t(b[6]) << 16) | (uint32_t(b[7]) << 8) | uint32_t(b[8])};
}

std::string encode_frame(const Frame& f) {
    Writer w;
    w.u8(f.version).u8(f.flags).u16(static_cast<uint16_t>(f.stream)).u8(f.opcode).i32(static_cast<int32_t>(f.body.size()));
    return w.take() + f.body;
}

Writer& Writer::u8(uint8_t v) {
    out_ += static_cast<char>(v);
    return *this;
}
Writer& Writer::u16(uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
Writer& Writer::i32(int32_t v) { return u16(static_cast<uint32_t>(v) >> 16).u16(static_cast<uint32_t>(v) & 0xffff); }
Writer& Writer::i64(int64_t v) { return i32(static_cast<int32_t>(static_cast<uint64_t>(v) >> 32)).i32(static_cast<int32_t>(v)); }
Writer& Writer::string(std::string_view s) {
    u16(static_cast<uint16_t>(s.size()));
    out_.append(s);
    return *this;
}
Writer& Writer::long_string(std::string_view s) {
    i32(static_cast<int32_t>(s.size()));
    out_.append(s);
    return *this;
}
Writer& Writer::short_bytes(std::string_view s) { return string(s); }
Writer& Writer::bytes(std::optional<std::string_view> s) {
    if (!s) return i32(-1);
    return long_string(*s);
}
Writer& Writer::string_map(const std::map<std::string, std::string>& m) {
    u16(static_cast<uint16_t>(m.size()));
    for (const auto& [k, v] : m) string(k).string(v);
    return *this;
}
Writer& Writer::string_multimap(const std::map<std::string, std::vector<std::string>>& m) {
    u16(static_cast<uint16_t>(m.size()));
    for (const auto& [k, values] : m) {
        string(k).u16(static_cast<uint16_t>(values.size()));
        for (const auto& v : values) string(v);
    }
    return *this;
}

std::string_view Reader::take(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return {};
    }
    auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
}
uint8_t Reader::u8() {
    auto s = take(1);
    return s.empty() ? 0 : static_cast<uint8_t>(s[0]);
}
uint16_t Reader::u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
}
int32_t Reader::i32() {
    uint32_t hi = u16();
    return static_cast<int32_t>((hi << 16) | u16());
}
int64_t Reader::i64() {
    uint64_t hi = static_cast<uint32_t>(i32());
    return static_cast<int64_t>((hi << 32) | static_cast<uint32_t>(i32()));
}
std::string Reader::string() { return std::string(take(u16())); }
std::string Reader::long_string() {
    int32_t n = i32();
    if (n < 0) ok_ = false;
    return ok_ ? std::string(take(static_cast<size_t>(n))) : std::string();
}
std::string Reader::short_bytes() { return string(); }
std::optional<std::string> Reader::bytes() {
    int32_t n = i32();
    if (n < 0) return std::nullopt;
    return std::string(take(static_cast<size_t>(n)));
}
std::map<std::string, std::string> Reader::string_map() {
    std::map<std::string, std::string> m;
    for (uint16_t n = u16(); n > 0 && ok_; --n) {
        std::string k = string();
        m[k] = string();
    }
    return m;
}

std::string describe_error(std::string_view body) {
    Reader r(body);
    int32_t code = r.i32();
    std::string message = r.string();
    if (!r.ok()) return "malformed error frame";
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "code 0x%04x: ", static_cast<unsigned>(code));
    return prefix + message;
}

}  // namespace strovia::cql
