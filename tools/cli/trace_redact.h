// What the wire trace (DOVRIN_CODE_TRACE=1) prints of a line: the line with
// every secret-bearing member's value written as "***", whatever the method.
//
//   *trace << "> " << RedactSecrets(line) << "\n";
//
// Secret-bearing members are those named "api_key", "api_token", "token",
// "password", "secret_value", "authorization", or ending in "_api_key",
// "_token" or "_password", and the "value" of a configuration field marked
// "secret": true. A null or empty value is shown as it is (it tells that
// nothing is set). The line is shown byte for byte as it went over the wire,
// but for the secrets' values (and for bytes that are not UTF-8, shown as
// U+FFFD). A line that is not JSON is not shown, only its size, as its secrets
// cannot be found.
#pragma once

#include <string>
#include <string_view>

namespace dovrin::cli {

// The line (no newline) as the trace shows it.
std::string RedactSecrets(std::string_view line);

// Whether a member of this name holds a secret.
bool IsSecretMember(std::string_view name);

}  // namespace dovrin::cli
