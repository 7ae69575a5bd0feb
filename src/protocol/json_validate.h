// Checking JSON values against a JSON Schema (draft 2020-12) document.
//
// The checker covers what our schema generator writes (protocol/json_schema.h)
// and a little more, so that a schema it cannot check fully never passes a
// value by accident:
//
//   json::Value doc = protocol::ProtocolSchema();
//   Status st = json::Validate(doc, "#/methods/chain.nodes/params", params, "params");
//   // st.error().message(): "params.limit: expected integer or null, got string"
//   Status node = json::Validate(doc, "Node", event_data);  // a definition by name
//
// Checked keywords: type, enum, const, properties, required,
// additionalProperties, items, $ref (within the document), anyOf, allOf,
// oneOf, not, minimum, maximum, exclusiveMinimum, exclusiveMaximum, minLength,
// maxLength (in code points), minItems, maxItems, and format "date-time"
// (RFC 3339). Boolean schemas (true, false) work too. Annotations (title,
// description, $id, ...) and keywords the checker does not know are ignored,
// except the standard validation keywords it leaves out (pattern, prefixItems,
// uniqueItems, ...): a schema that uses one is refused with a "schema: "
// error, whatever the value.
//
// "integer" is any number without a fractional part (1.0 counts), as the
// standard says. Validate keeps no state; it is safe to call from any thread.
#pragma once

#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace dovrin::json {

// Checks v against the schema at `where` in `document`. `where` is a JSON
// Pointer into the document, with or without the leading "#" ("" or "#": the
// whole document; "#/$defs/Node"), or the bare name of a definition in
// "$defs" ("Node"). "$ref"s are resolved within the document; the document
// must outlive the call.
//
// On a mismatch the error reads "<name><path>: <what>", where path leads from
// v to the offending value (".limit", ".items[2].path", "[\"odd key\"]"), for
// example "params.limit: expected integer or null, got string". A missing or
// malformed schema (a pointer to nothing, an outside "$ref", an unsupported
// keyword) gives an error starting with "schema: ".
Status Validate(const Value& document, std::string_view where, const Value& v,
                std::string_view name = "value");

// The value at a JSON Pointer (with or without the leading "#") in document;
// null when there is none. "~1" and "~0" in a token stand for "/" and "~".
const Value* FindPointer(const Value& document, std::string_view pointer);

}  // namespace dovrin::json
