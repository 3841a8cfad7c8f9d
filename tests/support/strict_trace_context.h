// Strict checks of the trace-context headers an outgoing call carries, written
// from the standards' grammars as a strict receiver applies them: the W3C
// traceparent of version 00 and the W3C tracestate list, and the B3 single
// header and multiple headers. Each check gives "" for a value that passes,
// else what breaks the grammar.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The tracestate key grammar: Level 1's simple and multi-tenant keys, or the current one (a lower-case letter
// or digit, then key characters among which '@' may stand anywhere).
enum class TracestateKeys { Level1, Current };

// version "-" trace-id "-" parent-id "-" trace-flags at version 00: lower-case hexadecimal, ids not all zero,
// and no flag set beyond the two the standard defines (sampled, random), which a sender must leave 0.
std::string traceparentFault(std::string_view value);
// list = list-member 0*31( OWS "," OWS list-member ), list-member = key "=" value, value = 0*255(chr) nblk-chr,
// each key once. Stricter than a receiver in one point a sender should keep: no empty list or member.
std::string tracestateFault(std::string_view value, TracestateKeys keys = TracestateKeys::Current);
// b3: TraceId "-" SpanId, then optionally "-" SamplingState and then optionally "-" ParentSpanId; ids in
// lower-case hexadecimal (trace 16 or 32 digits, spans 16), not all zero; sampling state 1, 0 or d.
std::string b3Fault(std::string_view value);
// The X-B3 headers among `headers` (names in any case): X-B3-TraceId and X-B3-SpanId once each, X-B3-ParentSpanId
// at most once, X-B3-Sampled at most once and 1 or 0; the ids as in b3. "" also when there are none at all.
std::string xb3Fault(const HeaderList& headers);

// Base64 (RFC 4648 alphabet) of `text` without padding.
std::string base64Unpadded(std::string_view text);

}  // namespace qxtest
