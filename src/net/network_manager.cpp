#include "net/network_manager.h"

#include <algorithm>
#include <cstring>

#include "common/debug_log.h"
#include "common/json_text.h"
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
  if (!listeningChanged_.wait_for(lock, timeout, [this] { return listenAttempted_; })) return std::nullopt;
  if (listeningPort_ == 0) return std::nullopt;
  return listeningPort_;
}

std::size_t NetworkManager::LiveClientThreads() {
  // Threads of clients that have gone are joined here, so a long session of wallpapers
  // coming and going does not pile up finished threads.
  std::erase_if(clientThreads_, [](const ClientThread& entry) { return entry.finished->load(); });
  return clientThreads_.size();
}

void NetworkManager::ServerThreadFunc(std::stop_token stop, std::uint16_t port) {
  DebugLog("ServerThreadFunc\n");
  auto listening = platform::ListenOnLoopback(port);
  const auto announce = [this](std::uint16_t bound) {
    {
      std::lock_guard lock(listeningMutex_);
      listenAttempted_ = true;
      listeningPort_ = bound;
    }
    listeningChanged_.notify_all();
  };
  if (!listening.listener) {
    DebugLogF("{} failed with error: {}\n", listening.failedStep, listening.error);
    announce(0);
    return;
  }
  platform::TcpListener* listener = listening.listener.get();
  {
    std::lock_guard lock(clientsMutex_);
    if (finalized_) {
      announce(0);
      return;
    }
    listenSocket_ = std::move(listening.listener);
  }
  announce(listener->Port());

  std::chrono::milliseconds backoff{0};  // non-zero while short of resources
  bool refusing = false;                 // over the client limit; logged once per episode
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
      if (!refusing) DebugLogF("Too many clients ({}), refusing new connections.\n", limits_.maxClients);
      refusing = true;
      client->Close();
      continue;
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
  // "connected" is queued before the client is listed for broadcasts, so nothing can
  // overtake it.
  bool greeted = Send(client, ConnectedMessage());
  if (greeted) {
    std::lock_guard lock(clientsMutex_);
    greeted = !finalized_;
    if (greeted) clientSockets_.push_back(client);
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

void NetworkManager::ReadFrames(const ClientPtr& client) {
  FrameReader reader(kMaxIncomingPayload);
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
      try {
        handler_(*this, client, frame.text);
      } catch (const std::exception& failure) {
        DebugLogF("Error handling message: {}\n", failure.what());
      }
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
    std::lock_guard lock(clientsMutex_);
    if (finalized_) return;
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
  std::lock_guard lock(clientsMutex_);
  listenSocket_.reset();
}

}  // namespace quor
