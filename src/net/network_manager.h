#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/frame_reader.h"
#include "platform/socket.h"

namespace quor {

class Wallpaper;

// The local message server: running wallpapers connect to 127.0.0.1:38183 and exchange
// length-prefixed frames (4-byte little-endian signed length, then UTF-8 JSON). This class
// only moves frames; what they mean is the message handler's business.
//
// Each client has a reading thread and a sending thread with a bounded queue of frames, so
// a client that stops reading never holds up anybody else (the broadcaster, the message
// handler or other clients); when its queue overflows it is dropped.
class NetworkManager {
 public:
  static constexpr std::uint16_t kPort = 38183;
  static constexpr std::size_t kMaxPayload = 65532;  // frame of 65536 bytes at most
  static constexpr std::int32_t kMaxIncomingPayload = ::quor::kMaxIncomingPayload;
  static constexpr const char* kConnectedText = "{\"type\": \"connected\"}";

  // What one local client may cost us. Set before Initialize.
  struct Limits {
    // Connections served at once; more are closed as soon as they are accepted. Runners are
    // one per monitor, so this is far above any real session and far below the descriptor
    // and thread budget.
    std::size_t maxClients = 128;
    // A frame whose first bytes arrived must be complete within this time, or its client
    // is closed: a client that stalls mid-frame must not hold a connection for ever.
    std::chrono::milliseconds frameDeadline{30000};
    // Bytes waiting for one client beyond which it is dropped: seconds of the busiest
    // subscription traffic, so only a client that has stopped reading reaches it.
    std::size_t sendQueueBytes = 4 * 1024 * 1024;
    // Bytes all clients together may hold for unfinished frames larger than one receive.
    // Nothing a wallpaper sends needs more than a fraction of it (what we keep of a message
    // fits in 64 KiB); a client whose frame would go over it is closed.
    std::size_t unfinishedFrameBytes = 64 * 1024 * 1024;
    // While the port cannot be had, listening is tried again after this, doubling up to
    // the longest wait.
    std::chrono::milliseconds listenRetry{1000};
    std::chrono::milliseconds longestListenRetry{30000};
  };

  // One connected client. Shared by its threads, the list and broadcast snapshots; the
  // connection is released when the last of them lets go.
  class Client {
   public:
    Client(std::unique_ptr<platform::TcpConnection> connection, std::uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    // Unique for the manager's life: what the subscription hub remembers a connection by.
    std::uint64_t id() const { return id_; }

   private:
    friend class NetworkManager;
    enum class Queued { Yes, Overflow, Closed };
    Queued Enqueue(std::shared_ptr<const std::string> frame, std::size_t limit);
    // The next frame to send; null once the client is closed.
    std::shared_ptr<const std::string> NextFrame();
    // Waits until every queued frame has been written (or the client closed).
    bool WaitUntilSent(std::chrono::milliseconds timeout);
    // Ends the connection both ways and wakes both threads; frames still queued are dropped.
    void Close();

    const std::unique_ptr<platform::TcpConnection> connection_;
    const std::uint64_t id_;
    // It has sent a whole frame. A connection that never has is the first to make room
    // when every place is taken.
    std::atomic<bool> spoke_{false};
    // Never held with another lock.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::shared_ptr<const std::string>> queue_;  // under queueMutex_
    std::size_t queuedBytes_ = 0;                           // under queueMutex_
    bool sending_ = false;  // a frame taken from the queue is being written; under queueMutex_
    bool closed_ = false;                                   // under queueMutex_
  };
  using ClientPtr = std::shared_ptr<Client>;
  using Handler = std::function<void(NetworkManager&, const ClientPtr&, std::string_view)>;
  // Told once per client when its connection has ended, on that client's reading thread.
  using ClosedHandler = std::function<void(NetworkManager&, const ClientPtr&)>;
  // Told once, on the server thread, when another program holds the port; the text is for
  // the user. Listening is tried again until the port is free.
  using PortTakenHandler = std::function<void(const std::string& text)>;

  NetworkManager();
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // The process's server, created on first use.
  static NetworkManager& Instance();

  void SetLimits(const Limits& limits) { limits_ = limits; }
  // Set before Initialize.
  void SetPortTakenHandler(PortTakenHandler handler) { portTaken_ = std::move(handler); }
  static std::string PortTakenText(std::uint16_t port);

  // Starts listening on `port` (tests pass 0 for any free port) on a server thread.
  // Without `handler`, the message protocol's HandleMessage and HandleClientClosed serve.
  bool Initialize(Wallpaper* wallpaper, std::uint16_t port = kPort, Handler handler = {},
                  ClosedHandler closed = {});

  // Frames `text` (up to its first NUL) and queues it for one client; the client's own
  // thread writes it in one send. False when it was refused or the client is gone.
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
  // Bytes held now against Limits::unfinishedFrameBytes.
  std::size_t UnfinishedFrameBytes() const { return unfinishedBytes_.load(); }

  // The bound port once listening; nothing when `timeout` passed first (the port may still
  // be taken) or the server stopped without listening.
  std::optional<std::uint16_t> WaitUntilListening(std::chrono::milliseconds timeout);

  // Held by the message handler around every message but "ping".
  std::mutex messageMutex;

 private:
  bool Queue(const ClientPtr& client, std::shared_ptr<const std::string> frame);
  void ServerThreadFunc(std::stop_token stop, std::uint16_t port);
  void ClientThreadFunc(ClientPtr client);
  void SenderThreadFunc(ClientPtr client);
  void ReadFrames(const ClientPtr& client);
  bool Unlist(const ClientPtr& client);  // takes it off the broadcast list; false if it was not on it
  std::size_t LiveClientThreads();  // under clientsMutex_
  // Listens on `port`, trying again while it cannot; null once stopped.
  std::unique_ptr<platform::TcpListener> Listen(const std::stop_token& stop, std::uint16_t port);
  // Budget for unfinished frames: false when `bytes` more would go over the limit.
  bool TakeUnfinishedBytes(std::size_t bytes);
  void GiveUnfinishedBytes(std::size_t bytes);

  Wallpaper* wallpaper_ = nullptr;  // set before the server thread starts
  Handler handler_;                 // set before the server thread starts
  ClosedHandler closed_;            // set before the server thread starts
  Limits limits_;                   // set before the server thread starts
  PortTakenHandler portTaken_;      // set before the server thread starts
  std::atomic<std::uint64_t> nextClientId_{1};
  std::atomic<std::size_t> unfinishedBytes_{0};  // taken from limits_.unfinishedFrameBytes

  mutable std::mutex clientsMutex_;
  std::vector<ClientPtr> clientSockets_;      // under clientsMutex_; greeted clients only
  struct ClientThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the thread's last act
  };
  std::vector<ClientThread> clientThreads_;   // under clientsMutex_
  std::unique_ptr<platform::TcpListener> listenSocket_;  // under clientsMutex_
  bool finalized_ = false;                    // under clientsMutex_
  bool finalizeDone_ = false;                 // under clientsMutex_
  std::condition_variable finalizeDoneChanged_;
  std::jthread serverThread_;

  mutable std::mutex connectedMessageMutex_;
  std::string connectedMessage_ = kConnectedText;  // under connectedMessageMutex_

  std::mutex listeningMutex_;
  std::condition_variable listeningChanged_;
  bool listenEnded_ = false;           // under listeningMutex_: listening or given up
  std::uint16_t listeningPort_ = 0;    // under listeningMutex_; 0 when given up
};

}  // namespace quor
