#include "net/network_manager.h"

#include <algorithm>
#include <cstring>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "common/product.h"
#include "common/stoppable_sleep.h"
#include "common/thread.h"
#include "net/message_handler.h"

namespace quor {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long a client that closed its side gets for the replies already queued for it.
constexpr auto kFlushOnClose = 1000ms;
// Waits between accepts while the process or the system is short of descriptors or memory.
constexpr auto kFirstAcceptBackoff = 50ms;
constexpr auto kLongestAcceptBackoff = 1000ms;

// The text up to its first NUL.
std::string_view PayloadOf(std::string_view text) { return text.substr(0, std::min(text.size(), text.find('\0'))); }

std::shared_ptr<const std::string> MakeFrame(std::string_view payload) {
  std::string frame(4 + payload.size(), '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace

// ---- Client ----

NetworkManager::Client::Queued NetworkManager::Client::Enqueue(std::shared_ptr<const std::string> frame,
                                                                std::size_t limit) {
  {
    std::lock_guard lock(queueMutex_);
    if (closed_) return Queued::Closed;
    // A lone frame always fits, whatever the limit.
    if (queuedBytes_ > 0 && queuedBytes_ + frame->size() > limit) return Queued::Overflow;
    queuedBytes_ += frame->size();
    queue_.push_back(std::move(frame));
  }
  queueChanged_.notify_all();
  return Queued::Yes;
}

std::shared_ptr<const std::string> NetworkManager::Client::NextFrame() {
  std::unique_lock lock(queueMutex_);
  sending_ = false;  // the previous frame, if any, is done with
  queueChanged_.notify_all();
  queueChanged_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return nullptr;
  auto frame = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= frame->size();
  sending_ = true;
  return frame;
}

bool NetworkManager::Client::WaitUntilSent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queueMutex_);
  return queueChanged_.wait_for(lock, timeout, [this] { return closed_ || (queue_.empty() && !sending_); });
}

void NetworkManager::Client::Close() {
  {
    std::lock_guard lock(queueMutex_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }
  queueChanged_.notify_all();
  connection_->Abort();
}

// ---- NetworkManager ----

NetworkManager::NetworkManager() = default;

NetworkManager::~NetworkManager() { Finalize(); }

NetworkManager& NetworkManager::Instance() {
  static NetworkManager instance;
  return instance;
}

bool NetworkManager::Initialize(Wallpaper* wallpaper, std::uint16_t port, Handler handler, ClosedHandler closed) {
  DebugLog("NetworkManager::Initialize\n");
  wallpaper_ = wallpaper;
  if (handler) {
    handler_ = std::move(handler);
    closed_ = std::move(closed);
  } else {
    handler_ = HandleMessage;
    closed_ = closed ? std::move(closed) : ClosedHandler(HandleClientClosed);
  }
  int error = 0;
  if (!platform::StartSockets(error)) {
    DebugLogF("WSAStartup failed with error: {}\n", error);
    return false;
  }
  try {
    serverThread_ = StartThread([this, port](std::stop_token stop) { ServerThreadFunc(std::move(stop), port); });
  } catch (const std::system_error& failure) {
    DebugLogF("CreateThread (server) failed with error: {}\n", failure.code().value());
    return false;
  }
  return true;
}

std::optional<std::uint16_t> NetworkManager::WaitUntilListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listeningMutex_);
  if (!listeningChanged_.wait_for(lock, timeout, [this] { return listenEnded_; })) return std::nullopt;
  if (listeningPort_ == 0) return std::nullopt;
  return listeningPort_;
}

std::string NetworkManager::PortTakenText(std::uint16_t port) {
  return fmt::format(
      "Another program is using port {}, which live wallpapers use to talk to {}. Live wallpapers "
      "cannot receive their settings or data until it is free; they will connect by themselves then.",
      port, product::kName);
}

std::size_t NetworkManager::LiveClientThreads() {
  // Threads of clients that have gone are joined here, so a long session of wallpapers
  // coming and going does not pile up finished threads.
  std::erase_if(clientThreads_, [](const ClientThread& entry) { return entry.finished->load(); });
  return clientThreads_.size();
}

std::unique_ptr<platform::TcpListener> NetworkManager::Listen(const std::stop_token& stop, std::uint16_t port) {
  auto listening = platform::ListenOnLoopback(port);
  if (listening.listener) return std::move(listening.listener);
  // Whatever holds the port (another program, or an instance of ours that is still ending)
  // may let go of it; wallpapers keep knocking, so we keep trying rather than serve nobody
  // for the rest of the run. The failure is logged once, and the user told once.
  DebugLogF("{} failed with error: {}\n", listening.failedStep, listening.error);
  bool told = false;
  auto wait = limits_.listenRetry;
  while (!listening.listener) {
    if (listening.addressInUse && !told) {
      told = true;
      DebugLogF("Port {} is taken by another program; trying again until it is free\n", port);
      if (portTaken_) {
        try {
          portTaken_(PortTakenText(port));
        } catch (const std::exception& failure) {
          DebugLogF("Error telling that the port is taken: {}\n", failure.what());
        }
      }
    }
    SleepFor(stop, wait);
    if (stop.stop_requested()) return nullptr;
    wait = std::min(wait * 2, limits_.longestListenRetry);
    listening = platform::ListenOnLoopback(port);
  }
  DebugLogF("Listening on port {} now\n", listening.listener->Port());
  return std::move(listening.listener);
}

void NetworkManager::ServerThreadFunc(std::stop_token stop, std::uint16_t port) {
  DebugLog("ServerThreadFunc\n");
  const auto announce = [this](std::uint16_t bound) {
    {
      std::lock_guard lock(listeningMutex_);
      listenEnded_ = true;
      listeningPort_ = bound;
    }
    listeningChanged_.notify_all();
  };
  auto listening = Listen(stop, port);
  if (!listening) {
    announce(0);
    return;
  }
  platform::TcpListener* listener = listening.get();
  {
    std::lock_guard lock(clientsMutex_);
    if (finalized_) {
      announce(0);
      return;
    }
    listenSocket_ = std::move(listening);
  }
  announce(listener->Port());

  std::chrono::milliseconds backoff{0};  // non-zero while short of resources
  bool refusing = false;                 // over the client limit; logged once per episode
  bool evicting = false;                 // likewise, while silent connections make room
  const auto waitAndRetry = [&] {
    backoff = std::clamp(backoff * 2, std::chrono::milliseconds(kFirstAcceptBackoff),
                         std::chrono::milliseconds(kLongestAcceptBackoff));
    SleepFor(stop, backoff);
  };
  while (!stop.stop_requested()) {
    platform::AcceptResult accepted = listener->Accept();
    if (!accepted.connection) {
      // Running out of descriptors or memory passes when clients leave: the port stays
      // open, so we must go on accepting or every later client would hang.
      if (accepted.outOfResources && !stop.stop_requested()) {
        if (backoff == 0ms) {
          DebugLogF("accept failed with error: {}\n", accepted.error);
          DebugLog("Short of resources, accepting again shortly\n");
        }
        waitAndRetry();
        continue;
      }
      // Finalize closes the listener to end this loop: that is no failure.
      bool stopping = stop.stop_requested();
      if (!stopping) {
        std::lock_guard lock(clientsMutex_);
        stopping = finalized_;
      }
      if (!stopping) DebugLogF("accept failed with error: {}\n", accepted.error);
      break;
    }
    if (backoff > 0ms) {
      DebugLog("Accepting connections again\n");
      backoff = 0ms;
    }
    // Every user of the machine can reach the loopback port; only our own may change the
    // wallpaper, write its settings or hear what is playing. Refused before anything is
    // read or sent, and before the connection takes a client's place.
    if (accepted.peer.owner != platform::PeerUser::Owner::Same) {
      if (accepted.peer.owner == platform::PeerUser::Owner::Other) {
        DebugLogF("Refusing a connection from user {}\n", accepted.peer.detail);
      } else {
        DebugLogF("Refusing a connection whose user is unknown ({})\n", accepted.peer.detail);
      }
      accepted.connection.reset();
      continue;
    }
    auto client = std::make_shared<Client>(std::move(accepted.connection), nextClientId_.fetch_add(1));
    std::unique_lock lock(clientsMutex_);
    if (finalized_) {
      client->Close();
      break;
    }
    if (LiveClientThreads() >= limits_.maxClients) {
      // Connections that never sent a frame could hold every place for ever and lock out
      // the user's own wallpapers and tools: the one silent longest makes room. Its thread
      // ends as soon as it is woken, so the threads stay within the limit but for a moment.
      const auto silent = std::find_if(clientSockets_.begin(), clientSockets_.end(),
                                       [](const ClientPtr& listed) { return !listed->spoke_.load(); });
      if (silent == clientSockets_.end()) {
        if (!refusing) DebugLogF("Too many clients ({}), refusing new connections.\n", limits_.maxClients);
        refusing = true;
        client->Close();
        continue;
      }
      if (!evicting) {
        DebugLogF("Too many clients ({}), closing those that never sent a message, longest silent first.\n",
                  limits_.maxClients);
      }
      evicting = true;
      const ClientPtr evicted = *silent;
      clientSockets_.erase(silent);  // listed in order of arrival: this one is the oldest
      evicted->Close();
    } else {
      evicting = false;
    }
    if (refusing) DebugLog("Taking new connections again\n");
    refusing = false;
    try {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      clientThreads_.push_back({StartThread([this, client, finished] {
                                  ClientThreadFunc(client);
                                  finished->store(true);
                                }),
                                finished});
    } catch (const std::system_error& failure) {
      client->Close();
      DebugLogF("CreateThread (client) failed with error: {}\n", static_cast<unsigned>(failure.code().value()));
      // Threads run short like descriptors do: later clients may well get theirs.
      lock.unlock();
      waitAndRetry();
    }
  }
  // The listener itself is released by Finalize, which owns it.
}

void NetworkManager::ClientThreadFunc(ClientPtr client) {
  DebugLog("ClientThreadFunc\n");
  std::jthread sender;
  try {
    sender = StartThread([this, client] { SenderThreadFunc(client); });
  } catch (const std::system_error& failure) {
    DebugLogF("CreateThread (client) failed with error: {}\n", static_cast<unsigned>(failure.code().value()));
    client->Close();
    return;
  }
  // "connected" is queued and the client listed in one step under the lock Broadcast takes
  // its list under: a broadcast either sees the client and queues behind its greeting, or
  // went out before the greeting did. Listed any later, a client that has read "connected"
  // could miss a broadcast sent after it. (SetConnectedMessage keeps the text within a frame.)
  const auto greeting = MakeFrame(PayloadOf(ConnectedMessage()));
  bool greeted = false;
  {
    std::lock_guard lock(clientsMutex_);
    // A new client's queue is empty, so the greeting always fits and never drops it.
    if (!finalized_ && client->Enqueue(greeting, limits_.sendQueueBytes) == Client::Queued::Yes) {
      clientSockets_.push_back(client);
      greeted = true;
    }
  }
  if (greeted) {
    ReadFrames(client);
  } else {
    DebugLog("Closing a client that could not be greeted\n");
  }
  client->Close();  // whatever ended the conversation; ends the sender too
  if (greeted && closed_) {
    try {
      closed_(*this, client);
    } catch (const std::exception& failure) {
      DebugLogF("Error after a client closed: {}\n", failure.what());
    }
  }
}

namespace {

// One client's frames as they arrive, and the share of the budget for unfinished frames
// its current frame holds. Gives both back when the client goes.
class IncomingFrames {
 public:
  using Take = std::function<bool(std::size_t)>;
  using Give = std::function<void(std::size_t)>;
  IncomingFrames(Take take, Give give) : take_(std::move(take)), give_(std::move(give)) {}
  ~IncomingFrames() {
    give_(held_);
    const bool large = reader_->Capacity() > FrameReader::kKeptCapacity;
    reader_.reset();
    if (large) platform::ReleaseFreedMemory();
  }
  IncomingFrames(const IncomingFrames&) = delete;
  IncomingFrames& operator=(const IncomingFrames&) = delete;

  FrameReader& reader() { return *reader_; }

  // Holds budget for the unfinished frame when it is larger than one receive (smaller ones
  // every client may have). False when the budget cannot cover it.
  bool Budget(std::size_t frameSize) {
    const std::size_t wanted = frameSize > kFreeFrameSize ? frameSize : 0;
    if (wanted == held_) return true;
    give_(held_);
    held_ = 0;
    if (wanted > 0 && !take_(wanted)) return false;
    held_ = wanted;
    return true;
  }

  // After frames were cut: a large buffer let go of goes back to the system.
  void AfterFrames(std::size_t capacityBefore) {
    if (capacityBefore > FrameReader::kKeptCapacity && reader_->Capacity() < capacityBefore) {
      platform::ReleaseFreedMemory();
    }
  }

 private:
  static constexpr std::size_t kFreeFrameSize = 4 + 65536;
  const Take take_;
  const Give give_;
  std::optional<FrameReader> reader_{std::in_place, kMaxIncomingPayload};
  std::size_t held_ = 0;
};

}  // namespace

bool NetworkManager::TakeUnfinishedBytes(std::size_t bytes) {
  std::size_t taken = unfinishedBytes_.load();
  do {
    if (bytes > limits_.unfinishedFrameBytes - std::min(taken, limits_.unfinishedFrameBytes)) return false;
  } while (!unfinishedBytes_.compare_exchange_weak(taken, taken + bytes));
  return true;
}

void NetworkManager::GiveUnfinishedBytes(std::size_t bytes) {
  if (bytes > 0) unfinishedBytes_.fetch_sub(bytes);
}

void NetworkManager::ReadFrames(const ClientPtr& client) {
  IncomingFrames incoming([this](std::size_t bytes) { return TakeUnfinishedBytes(bytes); },
                          [this](std::size_t bytes) { GiveUnfinishedBytes(bytes); });
  FrameReader& reader = incoming.reader();
  std::vector<char> chunk(65536);
  // When the first bytes of the frame now unfinished arrived.
  bool partial = false;
  std::chrono::steady_clock::time_point frameStarted;
  while (true) {
    platform::IoResult received;
    if (partial) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(frameStarted + limits_.frameDeadline -
                                                                     std::chrono::steady_clock::now());
      if (left <= 0ms) {
        DebugLogF("Incomplete frame for {} ms, closing client.\n", limits_.frameDeadline.count());
        RemoveClient(client);
        return;
      }
      received = client->connection_->Receive(chunk, left);
      if (received.timedOut) continue;
    } else {
      received = client->connection_->Receive(chunk);
    }
    if (received.bytes == 0) {
      // No more broadcasts for it; what was already queued (a reply to its last request)
      // still goes out before our side closes.
      Unlist(client);
      client->WaitUntilSent(kFlushOnClose);
      if (const int error = client->connection_->ShutdownSend(); error == 0) {
        DebugLog("Closing client thread.\n");
      } else {
        DebugLogF("shutdown failed with error: {}\n", error);
      }
      client->Close();
      return;
    }
    if (received.bytes < 0) {
      DebugLogF("recv failed with error: {}\n", received.error);
      RemoveClient(client);
      return;
    }
    reader.Append(std::span<const char>(chunk.data(), static_cast<std::size_t>(received.bytes)));

    const std::size_t capacityBefore = reader.Capacity();
    bool cut = false;
    for (auto frame = reader.Next(); frame.status != FrameReader::Status::NeedMore; frame = reader.Next()) {
      if (frame.status == FrameReader::Status::Invalid) {
        DebugLogF("Invalid frame length {}, closing client.\n", frame.length);
        RemoveClient(client);
        return;
      }
      if (frame.status == FrameReader::Status::TooBig) {
        DebugLogF("Frame too big, closing client. size: {}, max_size: {}\n", frame.length, kMaxIncomingPayload);
        RemoveClient(client);
        return;
      }
      cut = true;
      client->spoke_.store(true);
      try {
        handler_(*this, client, frame.text);
      } catch (const std::exception& failure) {
        DebugLogF("Error handling message: {}\n", failure.what());
      }
    }
    incoming.AfterFrames(capacityBefore);
    // Room for the next frame is taken from what all clients share before its payload is
    // read any further (at most one receive's worth arrives before this look).
    if (const std::size_t size = reader.UnfinishedFrameSize(); !incoming.Budget(size)) {
      DebugLogF("Frame of {} bytes would take unfinished frames over {} bytes, closing client.\n", size,
                limits_.unfinishedFrameBytes);
      RemoveClient(client);
      return;
    }
    // A frame's time runs from its own first bytes; whole frames arriving are progress.
    if (!reader.HasPartialFrame()) {
      partial = false;
    } else if (cut || !partial) {
      partial = true;
      frameStarted = std::chrono::steady_clock::now();
    }
  }
}

void NetworkManager::SenderThreadFunc(ClientPtr client) {
  while (const auto frame = client->NextFrame()) {
    const platform::IoResult sent = client->connection_->Send(*frame);
    if (sent.bytes < 0) {
      DebugLogF("send failed with error: {}\n", sent.error);
      RemoveClient(client);
      return;
    }
    if (static_cast<std::size_t>(sent.bytes) != frame->size()) {
      // Half a frame leaves the stream unreadable for the client; it has to go.
      DebugLogF("Short send ({} of {} bytes), closing client.\n", sent.bytes, frame->size());
      RemoveClient(client);
      return;
    }
    DebugLogF("Bytes sent: {}\n", sent.bytes);
  }
}

bool NetworkManager::Queue(const ClientPtr& client, std::shared_ptr<const std::string> frame) {
  switch (client->Enqueue(std::move(frame), limits_.sendQueueBytes)) {
    case Client::Queued::Yes:
      return true;
    case Client::Queued::Overflow:
      // It has stopped reading; holding ever more for it would only cost everybody memory.
      DebugLogF("Client is not reading: over {} bytes waiting, dropping it.\n", limits_.sendQueueBytes);
      RemoveClient(client);
      return false;
    case Client::Queued::Closed:
      return false;
  }
  return false;
}

bool NetworkManager::Send(const ClientPtr& client, std::string_view text) {
  const std::string_view payload = PayloadOf(text);
  if (payload.size() > kMaxPayload) {
    DebugLogF("Message too big to be sent. size: {}, max_size: {}\n", payload.size(), kMaxPayload);
    return false;
  }
  return Queue(client, MakeFrame(payload));
}

void NetworkManager::Broadcast(std::string_view text) {
  std::vector<ClientPtr> snapshot;
  {
    std::lock_guard lock(clientsMutex_);
    snapshot = clientSockets_;
  }
  DebugLogF("NetworkManager::Broadcast {} clients. Message: \"{}\"\n", snapshot.size(), text);
  const std::string_view payload = PayloadOf(text);
  if (payload.size() > kMaxPayload) {
    for (const auto& client : snapshot) Send(client, text);  // each refusal is logged
    return;
  }
  // One frame for everybody: a subscription round goes to every client ten times a second.
  const auto frame = MakeFrame(payload);
  for (const auto& client : snapshot) Queue(client, frame);
}

bool NetworkManager::Unlist(const ClientPtr& client) {
  std::lock_guard lock(clientsMutex_);
  const auto it = std::find(clientSockets_.begin(), clientSockets_.end(), client);
  if (it == clientSockets_.end()) return false;
  DebugLog("Removing client_socket\n");
  clientSockets_.erase(it);
  return true;
}

void NetworkManager::RemoveClient(const ClientPtr& client) {
  Unlist(client);
  // Ends the connection for the peer and wakes both of the client's threads; the
  // descriptor is released with the last reference.
  client->Close();
}

void NetworkManager::SetConnectedMessage(const json& value) {
  std::string text = CompactJson(json{{"type", "connected"}, {"value", value}});
  if (text.size() > kMaxPayload) {
    // Values too big for one frame would leave every new client without its greeting;
    // the plain one lets the wallpaper start with its defaults.
    DebugLogF("Connected message too big to be sent. size: {}, max_size: {}; new clients get the plain one\n",
              text.size(), kMaxPayload);
    text = kConnectedText;
  }
  std::lock_guard lock(connectedMessageMutex_);
  connectedMessage_ = std::move(text);
}

void NetworkManager::ResetConnectedMessage() {
  std::lock_guard lock(connectedMessageMutex_);
  connectedMessage_ = kConnectedText;
}

std::string NetworkManager::ConnectedMessage() const {
  std::lock_guard lock(connectedMessageMutex_);
  return connectedMessage_;
}

std::size_t NetworkManager::ClientCount() const {
  std::lock_guard lock(clientsMutex_);
  return clientSockets_.size();
}

void NetworkManager::Finalize() {
  std::vector<ClientThread> threads;
  std::vector<ClientPtr> clients;
  {
    std::unique_lock lock(clientsMutex_);
    // A second caller (the destructor after a "quit" thread began) waits for the first, so
    // nothing the first still closes is freed under it.
    if (finalized_) {
      finalizeDoneChanged_.wait(lock, [this] { return finalizeDone_; });
      return;
    }
    finalized_ = true;
    DebugLogF("NetworkManager::Finalize: {} sockets, {} threads.\n", clientSockets_.size(),
              clientThreads_.size());
    clients.swap(clientSockets_);
    threads.swap(clientThreads_);
    if (listenSocket_) listenSocket_->Abort();
  }
  for (const auto& client : clients) client->Close();
  platform::StopSockets();
  // Every thread was woken above; wait for them so nothing outlives what it uses. A client
  // not yet listed closes itself when it finds the manager finalized.
  serverThread_.request_stop();
  if (serverThread_.joinable()) serverThread_.join();
  threads.clear();
  {
    std::lock_guard lock(clientsMutex_);
    listenSocket_.reset();
    finalizeDone_ = true;
  }
  finalizeDoneChanged_.notify_all();
}

}  // namespace quor
