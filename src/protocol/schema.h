// The client protocol as one JSON Schema document (draft 2020-12), made from
// the records' field tables: a field added to a record is in the schema too.
//
// Layout of the document:
//   "$defs"    every record, named after its type ("Request", "Response" and
//              "Error" are the line envelopes);
//   "methods"  for each method, its "params" (what the bridge reads) and its
//              "result" (what it writes), with a "description";
//   "events"   for each pushed event, its "data";
//   "errors"   the error codes of a failed request.
// The document as a whole validates one line from the bridge (a Response).
#pragma once

#include <string>

#include "support/json.h"

namespace dovrin::protocol {

// The schema document.
json::Value ProtocolSchema();

// The document as text: two-space indented, keys in a stable order, ending
// with a line feed (the form kept in docs/protocol.schema.json).
std::string ProtocolSchemaText();

}  // namespace dovrin::protocol
