// Readable output of the client: answers as short tables or lines, pushed
// events as one line each, failures as "CODE: MESSAGE".
//
//   std::cout << FormatResult(protocol::kMethodChainList, answer.result);
//   std::cerr << FormatRPCError(*answer.error) << "\n";
//
// Shapes the formatter does not expect are printed as compact JSON rather than
// dropped. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "cli/conversation_view.h"
#include "cli/transport.h"
#include "protocol/chain.h"
#include "support/json.h"

namespace dovrin::cli {

// "CODE: MESSAGE" with the bridge's code (just the message when it is empty). A
// code the host put before the message ("NOT_FOUND: ...") is dropped: one code.
std::string FormatRPCError(const RPCError& e);

// A failure as the person who ran `method` with `params` needs it: the text
// of FormatRPCError, with the control API's method and path taken out of the
// bridge's wording unless `verbose` ("dovrin API PUT /api/config/x: denied"
// becomes "denied"), and with the way on where the bridge's own wording is
// terse: the valid purposes after "unsupported model purpose", the session
// or chain named when no session owns what was asked for.
std::string ExplainRPCError(const RPCError& e, std::string_view method, const json::Value& params,
                            bool verbose);

// Compact JSON on one line, keys in the order received.
std::string CompactJSON(const json::Value& v);

// The readable form of a method's result; every line ends with "\n". Tables
// fit `width` characters as far as their flexible columns allow (see
// fmtutil::Table); 0 leaves them as wide as they are.
std::string FormatResult(std::string_view method, const json::Value& result, size_t width = 0);

// One line (or a few, for multi-line text) describing a pushed event: a node
// as NodeLine shows it after "[CHAIN] #SEQ " (the chain id cut to its first
// characters), the others in a few words.
std::string FormatEvent(std::string_view event, const json::Value& data,
                        const NodeStyle& style = {});

// A timeline node as the chat shows it (see NodeLine) after "#SEQ ". Ends
// with "\n". A value that is not a node is printed as compact JSON.
std::string FormatNode(const protocol::Node& node, const NodeStyle& style = {});
std::string FormatNode(const json::Value& node, const NodeStyle& style = {});

// The text shown for a node's content (see FormatNode), without the prefix;
// "" for a value that is not a node.
std::string NodeContentText(const protocol::Node& node);
std::string NodeContentText(const json::Value& node);

}  // namespace dovrin::cli
