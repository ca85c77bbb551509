#include "mqtt/publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "mqtt/backoff.h"
#include "mqtt/discovery.h"

namespace quarno {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int keepaliveSeconds = 60;
// A broker that takes the connection but never answers the login is given up after this.
constexpr auto answerLimit = std::chrono::seconds(10);
constexpr auto firstPause = std::chrono::seconds(1);
constexpr auto pauseCap = std::chrono::seconds(15);
// The device's identity is asked for again after these pauses while it doesn't answer.
constexpr auto identityPauseCap = std::chrono::seconds(30);

}  // namespace

// What the poller hands over, and the wake-up of the thread: an eventfd that beat() and the
// destructor write and the thread polls.
struct MqttPublisher::Mailbox {
  std::mutex mutex;
  std::optional<Reading> reading;  // the latest beat not yet taken
  bool stop = false;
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

  const PublisherInputs& in;
  Mailbox& mailbox;
  std::string broker = brokerName(in.broker);

  DeviceIdentity identity;
  SensorTopics topics;
  mosquitto* client = nullptr;

  State state = State::starting;
  std::string refusal;         // the reason of the last refusal logged
  bool open = false;           // a connection was made and hasn't ended yet
  bool connecting = false;     // a socket is open and the broker's answer to the login is awaited
  bool refusedNow = false;     // the broker refused the login; the connection's end is no news
  std::optional<int> connack;  // the broker's answer to the login, not yet handled
  bool connected = false;      // the broker accepted the login
  Clock::time_point connectStarted{};
  Clock::time_point nextAttempt{};
  Backoff backoff{firstPause, pauseCap};
  std::string libraryError;  // the library's last error line (a TLS failure's reason)

  std::optional<Reading> latest;                 // the last beat taken from the mailbox
  bool readingPublished = true;                  // `latest` is out (or needs not go out)
  std::optional<std::string_view> availability;  // the availability published on this connection
  std::optional<std::string> alias;              // the display name of the discovery record published
  bool discoveryWanted = false;                  // Home Assistant announced itself

  Link(const PublisherInputs& inputs, Mailbox& box) : in(inputs), mailbox(box) { mosquitto_lib_init(); }
  ~Link() {
    // Closing without a DISCONNECT: the broker publishes the last will.
    if (client != nullptr) mosquitto_destroy(client);
    mosquitto_lib_cleanup();
  }

  bool stopping() {
    std::lock_guard lock(mailbox.mutex);
    return mailbox.stop;
  }

  // Waits for the mailbox's wake-up or `timeout` (-1: no limit), then takes the latest beat.
  void waitAndTake(int socket, bool wantWrite, int timeout, bool& socketReady) {
    pollfd fds[2] = {{mailbox.wake, POLLIN, 0},
                     {socket, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
    int polled = poll(fds, socket >= 0 ? 2 : 1, timeout);
    socketReady = polled > 0 && socket >= 0 && fds[1].revents != 0;
    if (polled > 0 && fds[0].revents != 0) mailbox.drain();
    std::lock_guard lock(mailbox.mutex);
    if (mailbox.reading) {
      latest = mailbox.reading;
      mailbox.reading.reset();
      readingPublished = false;
    }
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
        bool unused = false;
        waitAndTake(-1, false, static_cast<int>(std::max<std::int64_t>(left, 0) + 1), unused);
      }
    }
  }

  // One log line per change of state, not one per attempt.
  void enter(State next, const std::string& reason = {}) {
    if (next == state && (next != State::refused || reason == refusal)) return;
    switch (next) {
      case State::connected:
        logLine("MQTT: connected to " + broker);
        break;
      case State::down:
        logLine(state == State::connected ? "MQTT: lost " + broker + ": " + reason
                                          : "MQTT: cannot reach " + broker + ": " + reason);
        break;
      case State::refused:
        logLine("MQTT: refused by " + broker + ": " + reason);
        refusal = reason;
        break;
      case State::starting:
        break;
    }
    state = next;
  }

  bool setUp() {
    topics = sensorTopics(in.broker.prefix, sensorId(identity.serial));
    logLine("MQTT: publishing the sensor " + identity.serial + " as " + topics.temperature + " on " + broker);
    // The client id names the topics it publishes: a second program on the same broker with
    // another prefix is another client, and a restart with the same takes the old one's place.
    std::string clientId = in.broker.prefix + "/" + sensorId(identity.serial);
    client = mosquitto_new(clientId.c_str(), true, this);
    if (client == nullptr) {
      logLine("MQTT: no client: " + std::string(std::strerror(errno)));
      return false;
    }
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (!in.broker.user.empty()) {
      mosquitto_username_pw_set(client, in.broker.user.c_str(), in.password ? in.password->c_str() : nullptr);
    } else if (in.password) {
      logLine(std::string("MQTT: ") + mqttPasswordVariable +
              " is set, but the address names no user: no login");
    }
    if (in.broker.tls) {
      if (int rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1); rc != MOSQ_ERR_SUCCESS) {
        logLine("MQTT: no TLS: " + std::string(mosquitto_strerror(rc)));
        return false;
      }
    }
    mosquitto_will_set(client, topics.availability.c_str(), static_cast<int>(unavailablePayload.size()),
                       unavailablePayload.data(), 1, true);
    // The callbacks only take note: the work follows once mosquitto_loop has returned, outside
    // the library's own locks.
    mosquitto_connect_callback_set(
        client, [](mosquitto*, void* self, int rc) { static_cast<Link*>(self)->connack = rc; });
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* message) {
      static_cast<Link*>(self)->received(message);
    });
    mosquitto_log_callback_set(client, [](mosquitto*, void* self, int level, const char* text) {
      if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Link*>(self)->libraryError = text;
    });
    return true;
  }

  void publish(const std::string& topic, std::string_view payload, int qos) {
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                      true);
  }

  void connectAnswered(int rc) {
    connecting = false;
    if (rc != 0) {
      // The broker closes the connection after a refusal; the loop sees it end.
      refusedNow = true;
      enter(State::refused, mosquitto_connack_string(rc));
      return;
    }
    connected = true;
    backoff.reset();
    availability.reset();
    alias.reset();
    readingPublished = false;
    enter(State::connected);
    mosquitto_subscribe(client, nullptr, std::string(homeAssistantStatusTopic).c_str(), 0);
    publishState();
  }

  void received(const mosquitto_message* message) {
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
    std::string name = in.alias();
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

  void connectionEnded(const std::string& reason) {
    open = false;
    connecting = false;
    connected = false;
    if (!refusedNow) enter(State::down, reason);
    refusedNow = false;
    nextAttempt = Clock::now() + backoff.next();
  }

  std::string failure(int rc, int error) {
    if (!libraryError.empty()) {
      std::string text = std::move(libraryError);
      libraryError.clear();
      return text;
    }
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(error);
    return mosquitto_strerror(rc);
  }

  void attempt() {
    libraryError.clear();
    errno = 0;
    int rc = mosquitto_connect(client, in.broker.host.c_str(), in.broker.port, keepaliveSeconds);
    int error = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      connecting = false;
      enter(State::down, failure(rc, error));
      nextAttempt = Clock::now() + backoff.next();
      return;
    }
    open = true;
    connecting = true;
    connectStarted = Clock::now();
  }

  // How long the thread may sleep: until the next attempt, the end of the wait for the
  // broker's answer, or half the keep-alive period (the library's pings); -1 without limit.
  int sleepLimit() const {
    Clock::time_point until;
    if (!open) {
      until = nextAttempt;
    } else if (connecting) {
      until = connectStarted + answerLimit;
    } else {
      until = Clock::now() + std::chrono::seconds(keepaliveSeconds / 2);
    }
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left + 1, 0, 3600000));
  }

  void run() {
    if (!identify()) return;
    if (!setUp()) return;
    while (!stopping()) {
      // The next attempt closes what is left of an ended connection first.
      if (!open && Clock::now() >= nextAttempt) {
        attempt();
        continue;
      }
      int socket = open ? mosquitto_socket(client) : -1;
      if (open && socket < 0) {
        connectionEnded(failure(MOSQ_ERR_CONN_LOST, 0));
        continue;
      }
      bool ready = false;
      waitAndTake(socket, socket >= 0 && mosquitto_want_write(client), sleepLimit(), ready);
      if (open) {
        // One pass of the library's own loop without waiting: the TLS handshake, reading,
        // writing and the keep-alive pings.
        errno = 0;
        int rc = mosquitto_loop(client, 0, 1);
        int error = errno;
        if (connack) {
          int answer = *connack;
          connack.reset();
          connectAnswered(answer);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
          connectionEnded(failure(rc, error));
          continue;
        }
        if (connecting && Clock::now() >= connectStarted + answerLimit) {
          connectionEnded("no answer to the login within 10 s");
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
    Link link(in_, *mailbox_);
    link.run();
  });
}

void MqttPublisher::beat(Reading reading) {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->reading = reading;
  }
  mailbox_->signal();
}

}  // namespace quarno
