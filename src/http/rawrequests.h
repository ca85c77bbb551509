#pragma once
// The server's request handling without a socket, for tests and fuzzing: the parser, the
// limits, the dispatch and the answer writer of httpsession.h, driven from a string.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/httpsession.h"
#include "http/webcall.h"

namespace quarno {

// Runs raw request bytes through the server's request handling as one connection that
// receives `bytes` in pieces of `piece` bytes (0: all at once) and then closes. Returns every
// byte the server would send. A handler that finishes later, from another thread, is waited
// for. The body budget is the connection's own.
std::string answerRawRequests(const WebDispatch& dispatch, std::string_view bytes, std::size_t piece = 0,
                              std::size_t bodyBudget = defaultBodyBudget);

}  // namespace quarno
