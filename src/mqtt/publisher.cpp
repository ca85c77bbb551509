#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mqtt_protocol.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>

#include "base/log.h"
#include "mqtt/backoff.h"
#include "mqtt/discovery.h"

namespace quarno {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The keep-alive that the broker is told: the library pings after this long without a packet
// from the broker, and a broker that has sent nothing for one and a half times as long (a
// stalled broker, a path that stopped forwarding) is given up, as the broker gives up a client.
constexpr int keepaliveSeconds = 30;
constexpr auto silenceLimit = std::chrono::seconds(keepaliveSeconds * 3 / 2);
// An attempt is given up when the name lookup, the TCP connection, the TLS handshake and the
// broker's answer to the login haven't all happened within this.
constexpr auto answerLimit = std::chrono::seconds(10);
constexpr auto firstPause = std::chrono::seconds(1);
constexpr auto pauseCap = std::chrono::seconds(15);
// After another client with the same id took the session over: 15-30 s, then 30-60 s, ... up
// to 2.5-5 min, so that two quarnos of one sensor take it from each other ever more rarely.
constexpr auto firstTakeOverPause = std::chrono::seconds(30);
constexpr auto takeOverPauseCap = std::chrono::minutes(5);
// After a session that the broker ended, a probe (a client of another id, without a last will,
// that only listens) looks this long for readings of the sensor that another client publishes:
// another quarno of the same sensor took the client id over (a broker of MQTT 3.1.1, or one
// that doesn't say so, just closes the session). It is left alone then, instead of being taken
// over in turn, and looked for again after pauses that grow.
constexpr auto probeTime = std::chrono::seconds(5);
// A session that ends sooner than this counts as a failed attempt: the pause goes on growing.
constexpr auto steadySession = std::chrono::seconds(10);
// The device's identity is asked for again after these pauses while it doesn't answer.
constexpr auto identityPauseCap = std::chrono::seconds(30);

// Connects still running on their own threads after they were given up; the library is
// cleaned up at the end only when none is.
std::atomic<int> connectsRunning{0};

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

// What the poller hands over, and the wake-up of the thread: an eventfd that beat() and the
// destructor write and the thread polls.
struct MqttPublisher::Mailbox {
  std::mutex mutex;
  std::optional<Reading> reading;  // the latest beat not yet taken
  bool stop = false;
  bool finish = false;    // the process ends: "offline" and a clean end first
  bool finished = false;  // the thread is done with the broker
  std::condition_variable done;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Mailbox() {
    if (wake >= 0) close(wake);
  }
  void signal() const {
    std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    (void)!read(wake, &count, sizeof count);
  }
};

// The thread's own state. Only the publishing thread touches it, the library's callbacks
// included: they run inside mosquitto_loop on this thread.
struct MqttPublisher::Link {
  // The connection as the log last told it.
  enum class State { starting, connected, down, refused };

  // One connection: a client of its own for every attempt, so that nothing of an ended
  // connection (the library's TLS context above all) carries over into the next. The library's
  // connect (the name lookup, the start of the TCP connection, the TLS set-up) runs on a thread
  // of its own, since a resolver that doesn't answer blocks it: the publishing thread waits for
  // it at most answerLimit and then leaves it, and that thread, when it is done, drops its
  // share, which destroys the client.
  struct Connection {
    Link* link;
    mosquitto* client = nullptr;
    std::string libraryError;  // the library's last error line (a TLS failure's reason)
    int rc = MOSQ_ERR_SUCCESS;  // the connect's result, once `finished`
    int error = 0;              // its errno
    std::mutex mutex;
    bool finished = false;
    int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written when the connect has returned

    explicit Connection(Link* owner) : link(owner) {}
    ~Connection() {
      // Closing without a DISCONNECT: the broker publishes the last will.
      if (client != nullptr) mosquitto_destroy(client);
      if (done >= 0) close(done);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
  };

  const PublisherInputs& in;
  Mailbox& mailbox;
  std::string broker = brokerName(in.broker);

  DeviceIdentity identity;
  SensorTopics topics;
  std::string id;       // the MQTT client id
  std::string probeId;  // the probe's client id, this process's own
  int protocol = MQTT_PROTOCOL_V5;

  std::shared_ptr<Connection> connection;  // the attempt or session under way, if any
  mosquitto* client = nullptr;             // its client, once its connect has returned

  State state = State::starting;
  std::string reason;          // the reason of the last failure logged
  bool resolving = false;      // the connect runs on its own thread
  bool connecting = false;     // the broker's answer to the login is awaited
  bool refusedNow = false;     // the broker refused the login; the connection's end is no news
  std::optional<int> connack;  // the broker's answer to the login, not yet handled
  std::optional<int> serverReason;  // the reason code of the broker's DISCONNECT (MQTT 5)
  bool connected = false;      // the broker accepted the login
  bool probing = false;        // the connection is a probe
  bool probeNext = false;      // the next attempt is a probe
  bool probeListening = false; // the probe's login was accepted: it listens until probeUntil
  bool otherSeen = false;      // the probe heard another client publish the sensor's reading
  Clock::time_point probeUntil{};
  bool handshakeWait = false;  // the last pass only found the socket writable: wait for its answer
  Clock::time_point attemptStarted{};
  Clock::time_point connectedAt{};
  Clock::time_point lastHeard{};  // when the broker last sent something
  Clock::time_point nextAttempt{};
  Backoff backoff{firstPause, pauseCap};
  Backoff takeOverPauses{firstTakeOverPause, takeOverPauseCap};

  std::optional<Reading> latest;                 // the last beat taken from the mailbox
  bool readingPublished = true;                  // `latest` is out (or needs not go out)
  std::optional<std::string_view> availability;  // the availability published on this connection
  std::optional<std::string> alias;              // the device name of the discovery record published
  bool discoveryWanted = false;                  // Home Assistant announced itself

  Link(const PublisherInputs& inputs, Mailbox& box) : in(inputs), mailbox(box) { mosquitto_lib_init(); }
  ~Link() {
    drop();
    if (connectsRunning.load() == 0) mosquitto_lib_cleanup();
  }

  bool stopping() {
    std::lock_guard lock(mailbox.mutex);
    return mailbox.stop || mailbox.finish;
  }

  // The end of the process: the availability "offline" and a clean DISCONNECT (which sends no
  // last will), within `limit`; nothing where no session is up.
  void finishUp(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mailbox.mutex);
      if (!mailbox.finish) return;
    }
    if (!connected) return;
    publish(topics.availability, unavailablePayload, 1);
    mosquitto_disconnect(client);
    auto deadline = Clock::now() + limit;
    for (;;) {
      int socket = mosquitto_socket(client);
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (socket < 0 || left <= 0) return;
      pollfd fd{socket, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0};
      ::poll(&fd, 1, static_cast<int>(left));
      if (mosquitto_loop(client, 0, 1) != MOSQ_ERR_SUCCESS) return;
    }
  }

  // Waits for the mailbox's wake-up, the socket, the end of a connect or `timeout` (-1: no
  // limit), then takes the latest beat.
  void waitAndTake(int socket, short events, int connectDone, int timeout) {
    pollfd fds[3] = {{mailbox.wake, POLLIN, 0}, {socket, events, 0}, {connectDone, POLLIN, 0}};
    int polled = poll(fds, 3, timeout);
    handshakeWait = polled > 0 && socket >= 0 && fds[1].revents == POLLOUT && connecting;
    if (polled > 0 && fds[0].revents != 0) mailbox.drain();
    std::lock_guard lock(mailbox.mutex);
    if (mailbox.reading) {
      latest = mailbox.reading;
      mailbox.reading.reset();
      readingPublished = false;
    }
  }

  // When the broker last sent something, as the kernel counts it (TCP_INFO: the time since
  // the last data received), whoever read it.
  void heard() {
    tcp_info info{};
    socklen_t length = sizeof info;
    int socket = mosquitto_socket(client);
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return;
    if (length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) return;
    lastHeard = std::max(lastHeard, Clock::now() - milliseconds(info.tcpi_last_data_recv));
  }

  // Asks the device for its identity until it gives one; false when stopped first.
  bool identify() {
    Backoff pauses(std::chrono::seconds(2), identityPauseCap);
    bool told = false;
    for (;;) {
      std::string answer = sendrecv("~I", in.device);
      if (auto found = parseIdentity(answer)) {
        identity = *found;
        return true;
      }
      if (!told) {
        logLine("MQTT: waiting for the device's identity (~I answered " + answer + ")");
        told = true;
      }
      auto until = Clock::now() + pauses.next();
      while (Clock::now() < until) {
        if (stopping()) return false;
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        waitAndTake(-1, 0, -1, static_cast<int>(std::max<std::int64_t>(left, 0) + 1));
      }
    }
  }

  // One log line per change of state, or of the reason while the broker can't be reached: not
  // one per attempt.
  void enter(State next, const std::string& why = {}) {
    if (next == state && (next == State::connected || why == reason)) return;
    switch (next) {
      case State::connected:
        logLine("MQTT: connected to " + broker);
        break;
      case State::down:
        if (why.starts_with("another client")) {
          logLine("MQTT: " + broker + ": " + why);
        } else {
          logLine(state == State::connected ? "MQTT: lost " + broker + ": " + why
                                            : "MQTT: cannot reach " + broker + ": " + why);
        }
        break;
      case State::refused:
        logLine("MQTT: refused by " + broker + ": " + why);
        break;
      case State::starting:
        break;
    }
    reason = why;
    state = next;
  }

  // The client of one attempt, with its login, TLS, last will and callbacks.
  mosquitto* newClient(Connection& owner, bool probe) {
    mosquitto* made = mosquitto_new(probe ? probeId.c_str() : id.c_str(), true, &owner);
    if (made == nullptr) return nullptr;
    mosquitto_int_option(made, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    if (!in.broker.user.empty()) {
      mosquitto_username_pw_set(made, in.broker.user.c_str(), in.password ? in.password->c_str() : nullptr);
    }
    if (in.broker.tls) mosquitto_int_option(made, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (!probe) {
      mosquitto_will_set(made, topics.availability.c_str(), static_cast<int>(unavailablePayload.size()),
                         unavailablePayload.data(), 1, true);
    }
    // The callbacks only take note: the work follows once mosquitto_loop has returned, outside
    // the library's own locks. The log callback also runs on the connect's thread, where it
    // touches only its own connection's text.
    mosquitto_connect_callback_set(
        made, [](mosquitto*, void* self, int rc) { static_cast<Connection*>(self)->link->connack = rc; });
    mosquitto_disconnect_callback_set(made, [](mosquitto*, void* self, int rc) {
      // A reason code of the broker's DISCONNECT (MQTT 5: 0x80 and up) rather than the
      // library's own error numbers.
      if (rc >= 0x80) static_cast<Connection*>(self)->link->serverReason = rc;
    });
    mosquitto_message_callback_set(made, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<Connection*>(self)->link->received(message);
    });
    mosquitto_log_callback_set(made, [](mosquitto*, void* self, int level, const char* text) {
      if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Connection*>(self)->libraryError = text;
    });
    return made;
  }

  void publish(const std::string& topic, std::string_view payload, int qos) {
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                      true);
  }

  std::string answerText(int rc) const {
    return protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
  }

  void connectAnswered(int rc) {
    connecting = false;
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && protocol == MQTT_PROTOCOL_V5) {
      // A broker of MQTT 3.1.1 only: the same again in its protocol, at once.
      logLine("MQTT: " + broker + " does not speak MQTT 5: MQTT 3.1.1 from now on");
      protocol = MQTT_PROTOCOL_V311;
      refusedNow = true;
      ended("", Clock::now());
      return;
    }
    if (rc != 0) {
      // The broker closes the connection after a refusal; the loop sees it end.
      refusedNow = true;
      enter(State::refused, answerText(rc));
      return;
    }
    if (probing) {
      // Listens to the sensor's reading: a message that isn't the retained one comes from
      // another client publishing it now.
      probeListening = true;
      probeUntil = Clock::now() + probeTime;
      mosquitto_subscribe(client, nullptr, topics.temperature.c_str(), 0);
      return;
    }
    connected = true;
    connectedAt = Clock::now();
    lastHeard = connectedAt;
    availability.reset();
    alias.reset();
    readingPublished = false;
    enter(State::connected);
    mosquitto_subscribe(client, nullptr, std::string(homeAssistantStatusTopic).c_str(), 0);
    publishState();
  }

  void received(const mosquitto_message* message) {
    if (probing) {
      if (message->topic != nullptr && message->topic == topics.temperature && !message->retain) otherSeen = true;
      return;
    }
    if (message->topic == nullptr || std::string_view(message->topic) != homeAssistantStatusTopic) return;
    std::string_view payload(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(std::max(message->payloadlen, 0)));
    if (payload == availablePayload) discoveryWanted = true;
  }

  // Brings the broker up to date: the discovery record when it is new, changed or asked for,
  // the availability when it changed, the latest reading when it hasn't gone out. A reading
  // waits while the one before it is still being written (a slow broker): only the latest is
  // kept.
  void publishState() {
    if (!connected) return;
    std::string name = deviceName(in.alias(), identity);
    if (!alias || *alias != name || discoveryWanted) {
      publish(topics.discovery, discoveryRecord(topics, identity, name), 1);
      alias = name;
      discoveryWanted = false;
    }
    if (!latest) return;
    std::string_view wanted = latest->valid ? availablePayload : unavailablePayload;
    if (availability != wanted) {
      publish(topics.availability, wanted, 1);
      availability = wanted;
    }
    if (readingPublished || mosquitto_want_write(client)) return;
    readingPublished = true;
    if (!latest->valid) return;
    if (auto payload = temperaturePayload(latest->value)) publish(topics.temperature, *payload, 0);
  }

  // Lets go of the connection: its client is destroyed now, or by its connect's thread when
  // that is still running.
  void drop() {
    connection.reset();
    client = nullptr;
    resolving = false;
    connecting = false;
    connected = false;
    probing = false;
    probeListening = false;
    otherSeen = false;
    handshakeWait = false;
    connack.reset();
    serverReason.reset();
  }

  // The connection or the attempt has ended; the next attempt follows after a pause. A session
  // that another client with the same id took over waits longer, and longer each time; one that
  // ended within seconds counts as a failed attempt.
  void ended(const std::string& why, Clock::time_point now) {
    bool wasConnected = connected;
    bool takenOver = serverReason == MQTT_RC_SESSION_TAKEN_OVER;
    drop();
    // Another client with the same id may have taken the session over (a broker of MQTT 3.1.1,
    // or one that doesn't say so, just closes it): a probe comes first.
    if (wasConnected) probeNext = true;
    if (takenOver) {
      enter(State::down, "another client with the same client id (" + id + ") took the session over");
      nextAttempt = now + takeOverPauses.next();
      return;
    }
    if (wasConnected && now - connectedAt >= steadySession) backoff.reset();
    if (refusedNow) {
      refusedNow = false;
    } else {
      enter(State::down, why);
    }
    nextAttempt = why.empty() && !wasConnected ? now : now + backoff.next();
  }

  std::string failure(int rc, int error, const std::string& libraryError) const {
    if (serverReason) return mosquitto_reason_string(*serverReason);
    if (!libraryError.empty()) return libraryError;
    if (rc == MOSQ_ERR_ERRNO) return errnoText(error);
    if (rc == MOSQ_ERR_EAI) return gai_strerror(error);
    return mosquitto_strerror(rc);
  }

  // The probe's verdict: another client publishes the sensor, which keeps the session; or
  // nobody does, and the session follows at once.
  void probed(Clock::time_point now) {
    bool other = otherSeen;
    drop();
    if (other) {
      enter(State::down, "another client with the same client id (" + id +
                             ") took the session over: it publishes the sensor's readings");
      nextAttempt = now + takeOverPauses.next();
      return;
    }
    probeNext = false;
    takeOverPauses.reset();
    nextAttempt = now;
  }

  // Starts an attempt: a fresh client, its connect on a thread of its own.
  void begin() {
    attemptStarted = Clock::now();
    auto fresh = std::make_shared<Connection>(this);
    probing = probeNext;
    fresh->client = newClient(*fresh, probing);
    if (fresh->client == nullptr || fresh->done < 0) {
      ended("no client: " + errnoText(errno), attemptStarted);
      return;
    }
    std::string host = in.broker.host;
    int port = in.broker.port;
    try {
      connectsRunning.fetch_add(1);
      std::thread([fresh, host, port] {
        pthread_setname_np(pthread_self(), "quarno-mqtt-dns");
        errno = 0;
        int rc = mosquitto_connect_async(fresh->client, host.c_str(), port, keepaliveSeconds);
        int error = errno;
        {
          std::lock_guard lock(fresh->mutex);
          fresh->rc = rc;
          fresh->error = error;
          fresh->finished = true;
        }
        std::uint64_t one = 1;
        (void)!write(fresh->done, &one, sizeof one);
        connectsRunning.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& error) {
      connectsRunning.fetch_sub(1);
      ended(std::string("no thread: ") + error.what(), attemptStarted);
      return;
    }
    connection = std::move(fresh);
    resolving = true;
  }

  // The connect's result, once its thread has returned; false while it runs.
  bool takeConnect() {
    int rc = 0;
    int error = 0;
    {
      std::lock_guard lock(connection->mutex);
      if (!connection->finished) return false;
      rc = connection->rc;
      error = connection->error;
    }
    resolving = false;
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
      std::string why = failure(rc, error, connection->libraryError);
      ended(why, Clock::now());
      return true;
    }
    client = connection->client;
    connecting = true;
    return true;
  }

  // Why an attempt that ran out of time failed: the TCP connection never came, or the broker
  // never answered the login (a TLS handshake that never ends looks the same).
  std::string timeoutReason() const {
    int socket = mosquitto_socket(client);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (socket >= 0 && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      return "no TCP connection within 10 s";
    return "no answer to the login within 10 s";
  }

  // How long the thread may sleep: until the next attempt, the end of the attempt's time, the
  // broker's silence limit, or half the keep-alive period (the library's pings); -1 without limit.
  int sleepLimit() const {
    Clock::time_point until;
    if (!connection) {
      until = nextAttempt;
    } else if (resolving || connecting) {
      until = attemptStarted + answerLimit;
    } else if (probeListening) {
      until = probeUntil;
    } else {
      until = std::min(Clock::now() + std::chrono::seconds(keepaliveSeconds / 2), lastHeard + silenceLimit);
    }
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    int limit = static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 3600000));
    // During the TLS handshake the socket is writable long before the broker's answer comes:
    // look again in a while rather than at once.
    return handshakeWait ? std::min(limit, 20) : limit;
  }

  void run() {
    if (!identify()) return;
    topics = sensorTopics(in.broker.prefix, sensorId(identity.serial));
    id = clientId(in.broker.prefix, sensorId(identity.serial));
    {
      std::random_device random;
      std::uniform_int_distribution<int> digit(0, 15);
      probeId = "quarnoprobe";
      for (int i = 0; i < 12; ++i) probeId += "0123456789abcdef"[digit(random)];
    }
    logLine("MQTT: publishing the sensor " + identity.serial + " as " + topics.temperature + " on " + broker +
            " (client id " + id + ")");
    if (in.broker.user.empty() && in.password) {
      logLine(std::string("MQTT: ") + mqttPasswordVariable + " is set, but the address names no user: no login");
    }
    while (!stopping()) {
      auto now = Clock::now();
      if (!connection) {
        if (now >= nextAttempt) {
          begin();
          continue;
        }
      } else if (resolving) {
        if (takeConnect()) continue;
        if (now >= attemptStarted + answerLimit) {
          ended("no answer from the name lookup of " + in.broker.host + " within 10 s", now);
          continue;
        }
      } else {
        if (mosquitto_socket(client) < 0) {
          ended(failure(MOSQ_ERR_CONN_LOST, 0, connection->libraryError), now);
          continue;
        }
        if (connecting && now >= attemptStarted + answerLimit) {
          ended(timeoutReason(), now);
          continue;
        }
        if (probeListening && (otherSeen || now >= probeUntil)) {
          probed(now);
          continue;
        }
        if (connected) heard();
        if (connected && now >= lastHeard + silenceLimit) {
          ended("no word from the broker for " + std::to_string(silenceLimit.count()) + " s", now);
          continue;
        }
      }
      int socket = client != nullptr ? mosquitto_socket(client) : -1;
      short events = 0;
      if (socket >= 0) {
        events = POLLIN;
        if (mosquitto_want_write(client) && !handshakeWait) events |= POLLOUT;
      }
      waitAndTake(socket, events, resolving ? connection->done : -1, sleepLimit());
      if (client != nullptr) {
        // One pass of the library's own loop without waiting: the TLS handshake, reading,
        // writing and the keep-alive pings.
        connection->libraryError.clear();
        errno = 0;
        int rc = mosquitto_loop(client, 0, 1);
        int error = errno;
        if (connack) {
          int answer = *connack;
          connack.reset();
          connectAnswered(answer);
          if (!connection) continue;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
          ended(failure(rc, error, connection->libraryError), Clock::now());
          continue;
        }
      }
      publishState();
    }
  }
};

MqttPublisher::MqttPublisher(PublisherInputs inputs)
    : in_(std::move(inputs)), mailbox_(std::make_unique<Mailbox>()) {}

MqttPublisher::~MqttPublisher() {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->stop = true;
  }
  mailbox_->signal();
  if (thread_.joinable()) thread_.join();
}

void MqttPublisher::start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quarno-mqtt");
    {
      Link link(in_, *mailbox_);
      link.run();
      link.finishUp(std::chrono::milliseconds(900));
    }
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->finished = true;
    mailbox_->done.notify_all();
  });
}

void MqttPublisher::finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(mailbox_->mutex);
  mailbox_->finish = true;
  mailbox_->signal();
  mailbox_->done.wait_for(lock, limit, [this] { return mailbox_->finished || !thread_.joinable(); });
}

void MqttPublisher::beat(Reading reading) {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->reading = reading;
  }
  mailbox_->signal();
}

}  // namespace quarno
