#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace quor {

class Wallpaper;

// The local message server: running wallpapers connect to 127.0.0.1:38183 and exchange
// length-prefixed frames (4-byte little-endian signed length, then UTF-8 JSON). This class
// only moves frames; what they mean is the message handler's business.
class NetworkManager {
 public:
  static constexpr std::uint16_t kPort = 38183;
  static constexpr std::size_t kMaxPayload = 65532;  // frame of 65536 bytes at most
  // Largest frame accepted from a client. Configuration documents are the largest things a
  // wallpaper sends, a few hundred kilobytes at most; a bound keeps one local client from
  // making the host reserve gigabytes with a single length prefix.
  static constexpr std::int32_t kMaxIncomingPayload = 16 * 1024 * 1024;
  static constexpr const char* kConnectedText = "{\"type\": \"connected\"}";

  // One connected client. Shared by the client's thread, the list and broadcast snapshots;
  // the connection is released when the last of them lets go.
  class Client {
   public:
    explicit Client(std::unique_ptr<platform::TcpConnection> connection)
        : connection_(std::move(connection)) {}

   private:
    friend class NetworkManager;
    std::unique_ptr<platform::TcpConnection> connection_;
    std::mutex sendMutex_;  // one frame at a time on the wire; never held with another lock
  };
  using ClientPtr = std::shared_ptr<Client>;
  using Handler = std::function<void(NetworkManager&, const ClientPtr&, std::string_view)>;

  NetworkManager();
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // The process's server, created on first use.
  static NetworkManager& Instance();

  // Starts listening on `port` (tests pass 0 for any free port) on a server thread.
  // `handler` defaults to the message protocol's HandleMessage.
  bool Initialize(Wallpaper* wallpaper, std::uint16_t port = kPort, Handler handler = {});

  // Frames `text` (up to its first NUL) and writes it to one client in one send.
  bool Send(const ClientPtr& client, std::string_view text);
  void Broadcast(std::string_view text);
  void RemoveClient(const ClientPtr& client);

  void SetConnectedMessage(const nlohmann::json& value);
  void ResetConnectedMessage();
  std::string ConnectedMessage() const;

  // Closes every connection and the listener, and joins the threads they woke.
  void Finalize();

  Wallpaper* wallpaper() const { return wallpaper_; }
  std::size_t ClientCount() const;

  // The bound port once listening; nothing when listening failed or `timeout` passed.
  std::optional<std::uint16_t> WaitUntilListening(std::chrono::milliseconds timeout);

  // Held by the message handler around every message but "ping".
  std::mutex messageMutex;

 private:
  bool SendFrame(const ClientPtr& client, std::string_view frame);
  void ServerThreadFunc(std::uint16_t port);
  void ClientThreadFunc(ClientPtr client);

  Wallpaper* wallpaper_ = nullptr;  // set before the server thread starts
  Handler handler_;                 // set before the server thread starts

  mutable std::mutex clientsMutex_;
  std::vector<ClientPtr> clientSockets_;      // under clientsMutex_
  struct ClientThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the thread's last act
  };
  std::vector<ClientThread> clientThreads_;   // under clientsMutex_
  std::unique_ptr<platform::TcpListener> listenSocket_;  // under clientsMutex_
  bool finalized_ = false;                    // under clientsMutex_
  std::jthread serverThread_;

  mutable std::mutex connectedMessageMutex_;
  std::string connectedMessage_ = kConnectedText;  // under connectedMessageMutex_

  std::mutex listeningMutex_;
  std::condition_variable listeningChanged_;
  bool listenAttempted_ = false;       // under listeningMutex_
  std::uint16_t listeningPort_ = 0;    // under listeningMutex_; 0 when listening failed
};

}  // namespace quor
