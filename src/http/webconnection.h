#pragma once
// One client's connection to the web server, served on one event loop.
//
// A connection's life, and who owns it at each step:
// - Accept: the accepting loop (loop 0) takes the socket, counts it against the cap and makes
//   the connection (acceptConnection), owned by a shared pointer, for a loop chosen in turn.
// - Start (startConnection), on its loop's thread: it enters the loop's list, keeps a
//   reference to itself (from here the connection owns itself, while its socket is open) and
//   registers the socket once, edge-triggered.
// - Read: at each event its HTTP session (httpsession.h) says what comes next; the socket is
//   read only after it has reported bytes, until the parser has a request.
// - Handler: the dispatch's handler runs with a call state that holds a reference to the
//   connection. It finishes at once, or later from any thread; then its result is posted back
//   to the loop. Handlers that block run on the host's workers. Meanwhile the connection
//   watches for a client that leaves.
// - Write: the answer goes out with one sendmsg; a large compiled-in body is sent from the
//   program's file (sendfile). A full socket (the peer's window full) waits for the next event
//   in the stalled list.
// - Idle: between requests it sits in its loop's idle list, holding its socket and nothing
//   else; a request that stalls on the peer puts it in the stalled list. At the cap the
//   accepting loop chooses the one that has waited longest (closeLongestWaiting), idle ones
//   first, and its own loop closes it; the newcomer is taken once it has closed.
// - Retire: on close the socket is closed and the connection tells its host
//   (connectionClosed), which counts it off; it leaves the lists and hands its reference to
//   itself to the loop, which keeps it until the events already fetched are handled. An
//   answer that ends the connection is followed by a short drain first, so the peer gets it
//   rather than a reset.
// - Close: the connection goes with the last reference (the loop's, or a call state's still
//   out).

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/programfile.h"
#include "http/blockingpool.h"
#include "http/eventloop.h"
#include "http/httpsession.h"
#include "http/waitlists.h"
#include "http/webcall.h"

namespace quarno {

// What a connection needs of the server that accepted it. The host outlives every connection
// it made: it closes them all and stops the loops before it goes.
class ConnectionHost {
 public:
  virtual const WebDispatch& dispatch() const = 0;
  virtual BodyBudget& bodies() = 0;
  // The program's own file, from which large compiled-in bodies are sent.
  virtual const ProgramFile& program() const = 0;
  // The threads for handlers that block.
  virtual BlockingPool& workers() = 0;
  // A connection has closed its socket; from its loop's thread, or a worker's for one that
  // never started.
  virtual void connectionClosed() = 0;

 protected:
  ~ConnectionHost() = default;
};

class Connection;

// The connections of one loop: all of them, so that they can be closed when the server stops,
// and the wait lists (waitlists.h) of those that wait for their peer, the ones to close when
// the cap is reached.
struct ConnectionList : WaitLists {
  Connection* first = nullptr;  // only touched on the loop's thread

  // The large compiled-in bodies sent so far, with their place in the program's file (none
  // when the file doesn't hold them): the check reads the file, so each is checked once.
  std::vector<std::pair<std::string_view, std::optional<off_t>>> bodiesInFile;  // the loop's thread
};

// Makes the connection of an accepted socket, to be served on `loop` and listed in `list`
// (that loop's). It owns `fd` from here on. Throws std::bad_alloc.
std::shared_ptr<Connection> acceptConnection(ConnectionHost& host, EventLoop& loop, ConnectionList& list,
                                             int fd);

// Starts serving it on its loop: at once on the loop's thread, else posted there.
void startConnection(const std::shared_ptr<Connection>& connection);

// Closes every connection of a loop's list; on that loop's thread, once it has stopped.
void closeConnections(ConnectionList& list);

// Chooses the connection that has waited longest in one of the wait lists (`which`) of all
// loops and has its loop close it. False when none waits there. Should the chosen one have got
// busy by then, it stays and `whenBusy` runs on its loop's thread, to choose another. From the
// accepting thread.
bool closeLongestWaiting(std::span<ConnectionList> lists, WaitList ConnectionList::*which,
                         std::function<void()> whenBusy);

}  // namespace quarno
