#include "net/network_manager.h"
#include "common/thread.h"

#include <algorithm>
#include <cstring>

#include "common/debug_log.h"
#include "common/json_text.h"
#include "net/message_handler.h"

namespace quor {

using nlohmann::json;

NetworkManager::NetworkManager() = default;

NetworkManager::~NetworkManager() { Finalize(); }

NetworkManager& NetworkManager::Instance() {
  static NetworkManager instance;
  return instance;
}

bool NetworkManager::Initialize(Wallpaper* wallpaper, std::uint16_t port, Handler handler) {
  DebugLog("NetworkManager::Initialize\n");
  wallpaper_ = wallpaper;
  handler_ = handler ? std::move(handler) : Handler(HandleMessage);
  int error = 0;
  if (!platform::StartSockets(error)) {
    DebugLogF("WSAStartup failed with error: {}\n", error);
    return false;
  }
  try {
    serverThread_ = StartThread([this, port] { ServerThreadFunc(port); });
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

void NetworkManager::ServerThreadFunc(std::uint16_t port) {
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

  while (true) {
    int error = 0;
    auto connection = listener->Accept(error);
    if (!connection) {
      DebugLogF("accept failed with error: {}\n", error);
      break;
    }
    auto client = std::make_shared<Client>(std::move(connection));
    std::lock_guard lock(clientsMutex_);
    if (finalized_) {
      client->connection_->Abort();
      break;
    }
    // Threads of clients that have gone are joined here, so a long session of wallpapers
    // coming and going does not pile up finished threads.
    std::erase_if(clientThreads_, [](const ClientThread& entry) { return entry.finished->load(); });
    try {
      auto finished = std::make_shared<std::atomic<bool>>(false);
      clientThreads_.push_back({StartThread([this, client, finished] {
                                  ClientThreadFunc(client);
                                  finished->store(true);
                                }),
                                finished});
    } catch (const std::system_error& failure) {
      client->connection_->Abort();
      DebugLogF("CreateThread (client) failed with error: {}\n",
                static_cast<unsigned>(failure.code().value()));
      break;
    }
    clientSockets_.push_back(std::move(client));
  }
  // The listener itself is released by Finalize, which owns it.
}

void NetworkManager::ClientThreadFunc(ClientPtr client) {
  DebugLog("ClientThreadFunc\n");
  if (!Send(client, ConnectedMessage())) return;

  std::vector<char> buffer;
  std::vector<char> chunk(65536);
  std::size_t start = 0;  // first unconsumed byte of `buffer`
  while (true) {
    const platform::IoResult received = client->connection_->Receive(chunk);
    if (received.bytes == 0) {
      if (const int error = client->connection_->ShutdownSend(); error == 0) {
        RemoveClient(client);
        DebugLog("Closing client thread.\n");
      } else {
        DebugLogF("shutdown failed with error: {}\n", error);
        RemoveClient(client);
      }
      return;
    }
    if (received.bytes < 0) {
      DebugLogF("recv failed with error: {}\n", received.error);
      RemoveClient(client);
      return;
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + received.bytes);

    while (buffer.size() - start >= 4) {
      std::uint32_t raw = 0;
      for (int i = 3; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(buffer[start + i]);
      const auto length = static_cast<std::int32_t>(raw);
      if (length < 0) {
        DebugLogF("Invalid frame length {}, closing client.\n", length);
        RemoveClient(client);
        return;
      }
      if (length > kMaxIncomingPayload) {
        DebugLogF("Frame too big, closing client. size: {}, max_size: {}\n", length, kMaxIncomingPayload);
        RemoveClient(client);
        return;
      }
      if (buffer.size() - start < static_cast<std::size_t>(length) + 4) break;
      const char* payload = buffer.data() + start + 4;
      // The text ends at its first NUL; the rest of the frame is consumed unread.
      const std::size_t textLength = static_cast<std::size_t>(
          std::find(payload, payload + length, '\0') - payload);
      try {
        handler_(*this, client, std::string_view(payload, textLength));
      } catch (const std::exception& failure) {
        DebugLogF("Error handling message: {}\n", failure.what());
      }
      start += static_cast<std::size_t>(length) + 4;
    }
    // Compact once per receive rather than once per frame.
    if (start > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }
  }
}

namespace {
// The text up to its first NUL.
std::string_view PayloadOf(std::string_view text) { return text.substr(0, std::min(text.size(), text.find('\0'))); }

std::string MakeFrame(std::string_view payload) {
  std::string frame(4 + payload.size(), '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  return frame;
}
}  // namespace

bool NetworkManager::Send(const ClientPtr& client, std::string_view text) {
  const std::string_view payload = PayloadOf(text);
  if (payload.size() > kMaxPayload) {
    DebugLogF("Message too big to be sent. size: {}, max_size: {}\n", payload.size(), kMaxPayload);
    return false;
  }
  return SendFrame(client, MakeFrame(payload));
}

bool NetworkManager::SendFrame(const ClientPtr& client, std::string_view frame) {
  platform::IoResult sent;
  {
    std::lock_guard lock(client->sendMutex_);
    sent = client->connection_->Send(frame);
  }
  if (sent.bytes < 0) {
    DebugLogF("send failed with error: {}\n", sent.error);
    RemoveClient(client);
    return false;
  }
  if (static_cast<std::size_t>(sent.bytes) != frame.size()) {
    // Half a frame leaves the stream unreadable for the client; it has to go.
    DebugLogF("Short send ({} of {} bytes), closing client.\n", sent.bytes, frame.size());
    RemoveClient(client);
    return false;
  }
  DebugLogF("Bytes sent: {}\n", sent.bytes);
  return true;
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
  const std::string frame = MakeFrame(payload);
  for (const auto& client : snapshot) SendFrame(client, frame);
}

void NetworkManager::RemoveClient(const ClientPtr& client) {
  std::lock_guard lock(clientsMutex_);
  const auto it = std::find(clientSockets_.begin(), clientSockets_.end(), client);
  if (it == clientSockets_.end()) return;
  DebugLog("Removing client_socket\n");
  // Ends the connection for the peer and wakes this client's thread; the descriptor is
  // released with the last reference.
  (*it)->connection_->Abort();
  clientSockets_.erase(it);
}

void NetworkManager::SetConnectedMessage(const json& value) {
  const std::string text =
      CompactJson(json{{"type", "connected"}, {"value", value}});
  std::lock_guard lock(connectedMessageMutex_);
  connectedMessage_ = text;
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
  {
    std::lock_guard lock(clientsMutex_);
    if (finalized_) return;
    finalized_ = true;
    DebugLogF("NetworkManager::Finalize: {} sockets, {} threads.\n", clientSockets_.size(),
              clientThreads_.size());
    for (const auto& client : clientSockets_) client->connection_->Abort();
    clientSockets_.clear();
    threads = std::move(clientThreads_);
    clientThreads_.clear();
    if (listenSocket_) listenSocket_->Abort();
  }
  platform::StopSockets();
  // Every thread was woken above; wait for them so nothing outlives what it uses.
  if (serverThread_.joinable()) serverThread_.join();
  threads.clear();
  std::lock_guard lock(clientsMutex_);
  listenSocket_.reset();
}

}  // namespace quor
