// Checks the bytes of one bus frame body the plugin wrote against the
// envelope's fixed layout: compact JSON, the members in the order jsonrpc,
// id, reply_to, kind, method, result, error, params, flags, meta (each at most
// once; jsonrpc, kind, flags and meta always), and the members of flags, of
// meta and of an error payload in their own fixed orders. (What the values
// are is for the tests that compare whole frames.)
//
//   if (auto why = EnvelopeLayoutViolation(body)) ADD_FAILURE() << *why;
//
// The bus peer of the test kit runs it on every frame it reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrin::testkit {

// What is wrong with body, or none when it is laid out as the plugin must
// write it.
std::optional<std::string> EnvelopeLayoutViolation(std::string_view body);

}  // namespace dovrin::testkit
