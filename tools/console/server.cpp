// The only file that includes Beast: HTTP/1.1 and WebSocket over plain TCP or
// TLS, on one I/O thread. Requests are handed to a worker pool (routes.cpp
// answers them, and the site's calls block); their answers come back here to
// be written.

#include "console/server.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "console/routes.hpp"
#include "console/sessions.hpp"

namespace whorlnode::console {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// A request larger than this is no request of the page's.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// Start line and headers together count against this; past it on_read answers 431, while a body
// over 65536 bytes gets 413.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// How long a client may take over one request (or to send the next one on a
// kept-alive connection) before it is hung up on.
constexpr auto kRequestTimeout = 30s;
// Messages waiting for a page that does not read; past this it is dropped.
constexpr std::size_t kQueueLimit = 256;

// Invalid UTF-8 in a string comes out as the replacement character instead of making the dump
// throw, so an error text in an odd encoding can still be sent. The -1 keeps the output compact.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An open WebSocket as the hub sees it (I/O thread only).
class Peer {
 public:
  virtual ~Peer() = default;
  // A broadcast shares one immutable string among the peers, so a message is serialised once
  // however many pages are open.
  virtual void send(std::shared_ptr<const std::string> message) = 0;
  virtual void close() = 0;
  virtual const std::string& token() const = 0;
};

// Every open page. Peers are held weakly: a socket that ends goes on its own.
class Hub {
 public:
  // Keyed by address. If a dead peer's entry is still here and its memory has been reused, the
  // assignment replaces the expired pointer.
  void add(const std::shared_ptr<Peer>& peer) { peers_[peer.get()] = peer; }
  void remove(Peer* peer) { peers_.erase(peer); }
  void broadcast(const std::shared_ptr<const std::string>& message) {
    for (auto& p : live()) p->send(message);
  }
  // Several pages can share one session, so the loop goes on after the first match. A token no
  // page uses changes nothing.
  void close_session(const std::string& token) {
    for (auto& p : live())
      if (p->token() == token) p->close();
  }
  void close_all() {
    for (auto& p : live()) p->close();
  }

 private:
  // Takes strong references to the peers still alive and sweeps out expired entries on the way.
  // Callers loop over this copy and not over the map, because send can end in drop, which calls
  // remove and would invalidate an iterator into peers_.
  std::vector<std::shared_ptr<Peer>> live() {
    std::vector<std::shared_ptr<Peer>> out;
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (auto p = it->second.lock()) {
        out.push_back(std::move(p));
        ++it;
      } else {
        it = peers_.erase(it);
      }
    }
    return out;
  }
  std::map<Peer*, std::weak_ptr<Peer>> peers_;
};

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

}  // namespace

// Pushes may come from the site after the server is gone; they find the gate shut.
struct PushGate {
  // The push callback holds this while it posts. Once stop has taken it and cleared impl, no push
  // can be halfway into an io_context that is about to go.
  std::mutex mutex;
  // Null until start has built the Api, and again after stop; a push that finds null is discarded.
  Server::Impl* impl = nullptr;
};

// Connections and posted handlers keep a plain reference or pointer to this object, and the Api
// refers to its accounts, sessions and throttle. It must therefore stay at one address and outlive
// the I/O thread and the workers, which stop joins. Members go in reverse order, so the pool ends
// before the io_context its jobs post to.
struct Server::Impl {
  // A setting of 0 workers becomes 1; with no thread in the pool, no request would be answered.
  Impl(const ServerSettings& s, Accounts a, Site& site_)
      : settings(s), accounts(std::move(a)), site(site_), pool(std::max<std::size_t>(1, s.workers)) {}

  ServerSettings settings;
  Accounts accounts;
  Sessions sessions;
  LoginThrottle throttle;
  Site& site;
  // Before the io_context: pending handlers destroyed with it still hold TLS streams.
  std::optional<ssl::context> tls_context;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::thread_pool pool;
  std::unique_ptr<Api> api;
  Hub hub;
  std::thread io_thread;
  std::shared_ptr<PushGate> gate = std::make_shared<PushGate>();
  std::uint16_t port = 0;
  bool stopped = false;

  void accept();
};

namespace {

// Copies everything out of the parsed message, since the result travels to a worker while the
// message dies with on_read. An absent header becomes an empty string.
Request request_of(const http::request<http::string_body>& req, const std::string& remote) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.host = std::string(req[http::field::host]);
  // Origin alone is looked up with find, so that an absent header stays distinct from an empty
  // one.
  if (auto it = req.find(http::field::origin); it != req.end()) r.origin = std::string(it->value());
  r.content_type = std::string(req[http::field::content_type]);
  r.cookie = std::string(req[http::field::cookie]);
  r.body = req.body();
  r.remote = remote;
  return r;
}

template <class Body>
void add_security_headers(http::response<Body>& res) {
  for (const auto& [name, value] : security_headers()) res.set(name, value);
}

// Turns a Reply with a complete body into a message ready to write; streamed replies build their
// own header in stream_body.
http::response<http::string_body> response_of(const Reply& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  res.set(http::field::server, "whorlnode-console");
  add_security_headers(res);
  // Inserted rather than set, so a reply may carry the same header name more than once, as several
  // cookies need.
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  res.body() = reply.body;
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  return res;
}

// One page's socket, alive as long as a pending handler holds a reference to it; the hub does not
// keep it. Its state is touched on the I/O thread only, which is why there is no lock: the worker
// that fetches the doors posts its result back. closing_ means a polite close is due or under way,
// gone_ that nothing more can be sent.
template <class Stream>
class WsConnection : public Peer, public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Stream&& stream, Server::Impl& impl, Account account, std::string token)
      : ws_(std::move(stream)), impl_(impl), account_(std::move(account)), token_(std::move(token)) {}

  void start(http::request<http::string_body> req) {
    // The HTTP side left a 30 s deadline on this stream. It must be lifted, or it would cut off a
    // quiet page; the WebSocket's own timeouts set next take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "whorlnode-console");
      for (const auto& [name, value] : security_headers()) res.set(name, value);
    }));
    ws_.read_message_max(kBodyLimit);
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  void send(std::shared_ptr<const std::string> message) override {
    // Until the first doors message is out, pushes wait, so a page always
    // sees hello, then the doors, then what changed.
    if (!primed_) {
      if (held_.size() >= kQueueLimit) {
        // Before priming, 256 messages fit in held_ and the 257th cuts the page off.
        drop();
        return;
      }
      held_.push_back(std::move(message));
      return;
    }
    enqueue(std::move(message));
  }

  // Unsent messages are discarded, but one already being written is allowed to finish: on_write
  // then sees closing_ and sends the close frame. A second call does nothing.
  void close() override {
    if (closing_ || gone_) return;
    closing_ = true;
    queue_.clear();
    held_.clear();
    if (!writing_) close_now();
  }

  const std::string& token() const override { return token_; }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    // Joining the hub before the doors are fetched means a push that arrives during the fetch is
    // held, not lost. The hello goes through enqueue directly, since send would hold it back too.
    impl_.hub.add(this->shared_from_this());
    enqueue(std::make_shared<const std::string>(
        dump(json{{"type", "hello"}, {"user", account_.name}, {"role", role_name(account_.role)}})));
    read();
    // The site's call blocks, so it runs on a worker. An answer such as {"doors": [1]} is
    // unwrapped and a bare [1] is taken whole; both reach the page as "doors": [1]. An exception
    // leaves the pointer null, and primed then closes the socket.
    net::post(impl_.pool, [self = this->shared_from_this()] {
      std::shared_ptr<const std::string> doors;
      try {
        auto d = self->impl_.site.doors();
        doors = std::make_shared<const std::string>(
            dump(json{{"type", "doors"}, {"doors", d.is_object() && d.contains("doors") ? d["doors"] : d}}));
      } catch (const std::exception&) {
        // Without its first doors message the page is of no use; it reconnects.
      }
      net::post(self->ws_.get_executor(), [self, doors] { self->primed(doors); });
    });
  }

  void primed(const std::shared_ptr<const std::string>& doors) {
    if (!doors) {
      close();
      return;
    }
    primed_ = true;
    enqueue(doors);
    // Moved out first because enqueue may call drop, which clears held_ and would break a loop
    // over it. With hello still being written, the doors message takes one of the 256 queue
    // places, so a full 256 held messages overflow at the last one; with hello already out, they
    // just fit.
    auto held = std::move(held_);
    for (auto& m : held) enqueue(std::move(m));
  }

  // The stream allows one write at a time, so messages queue here and writing_ tells whether
  // on_write will fetch the next or a write must be started now.
  void enqueue(std::shared_ptr<const std::string> message) {
    if (closing_ || gone_) return;
    if (queue_.size() >= kQueueLimit) {
      drop();
      return;
    }
    queue_.push_back(std::move(message));
    if (!writing_) write_next();
  }

  // A page that does not read would hold every message forever; it is cut
  // off and reconnects when it comes back to life.
  void drop() {
    // Set first, so that later sends are refused. Closing the raw socket skips the close
    // handshake, which a page that does not read would never finish; pending operations then fail,
    // and their handlers release the object.
    if (gone_) return;
    gone_ = true;
    queue_.clear();
    held_.clear();
    impl_.hub.remove(this);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void write_next() {
    writing_ = true;
    // Kept apart from the queue, which may be cleared while it is written.
    in_flight_ = std::move(queue_.front());
    queue_.pop_front();
    ws_.text(true);
    ws_.async_write(net::buffer(*in_flight_),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  // Either starts the next write or, with closing_ set, sends the close frame that close put off.
  // A failed write ends the connection without trying the rest of the queue.
  void on_write(beast::error_code ec) {
    writing_ = false;
    in_flight_.reset();
    if (ec) {
      ended();
      return;
    }
    if (closing_) {
      close_now();
      return;
    }
    if (!queue_.empty()) write_next();
  }

  void close_now() {
    // The handler is empty but its captured reference keeps the socket alive until the close
    // handshake ends or times out.
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
  }

  // A read stays pending for the life of the socket, because pings and close frames are handled
  // only while one is. Its failure is also how a departed page is noticed.
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->ended();
        return;
      }
      // The page says nothing the console acts on; it may ping.
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  // May run more than once, after a failed read and a failed write or after drop; removing an
  // absent peer does no harm.
  void ended() {
    gone_ = true;
    impl_.hub.remove(this);
  }

  websocket::stream<Stream> ws_;
  Server::Impl& impl_;
  Account account_;
  std::string token_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::shared_ptr<const std::string> in_flight_;
  std::vector<std::shared_ptr<const std::string>> held_;
  bool primed_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
};

// One client connection, kept alive by the handlers that hold it. It goes round read, on_read, a
// worker, write and back to read, with no new read until the answer is out, so answers keep the
// order of the requests. The stream is touched only on the I/O thread, and workers post to its
// executor.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Stream&& stream, Server::Impl& impl, std::string remote)
      : stream_(std::move(stream)), impl_(impl), remote_(std::move(remote)) {}

  void start() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      // When the handshake fails or takes over 30 s nothing holds the connection any more, and it
      // is destroyed.
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A parser serves one message, so each request gets a new one. buffer_ stays, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      Reply r;
      r.status = ec == http::error::body_limit ? 413 : 431;
      r.body = dump(json{{"error", "the request is too large"}});
      // The rest of the oversized request is still unread and could not be told from a new one, so
      // the connection is not kept. The 11 is HTTP/1.1.
      write(r, 11, false);
      return;
    }
    if (ec) {
      // The client closed between requests, so the close is completed; after other errors or a
      // timeout the connection is just let go.
      if (ec == http::error::end_of_stream) shutdown();
      return;
    }
    auto req = parser_->release();
    const auto target = std::string_view(req.target());
    // Without a '?' find gives npos and substr keeps the whole target; "/ws?x=1" gives "/ws".
    const auto path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req) && path == "/ws") {
      auto allowed = impl_.api->websocket(request_of(req, remote_));
      if (!allowed) {
        write(allowed.error(), req.version(), false);
        return;
      }
      // The stream moves into the new object, so this connection must not read or write again; it
      // ends when this handler returns.
      auto ws = std::make_shared<WsConnection<Stream>>(std::move(stream_), impl_, std::move(allowed->account),
                                                       std::move(allowed->token));
      ws->start(std::move(req));
      return;
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    net::post(impl_.pool, [self = this->shared_from_this(), request = request_of(req, remote_), version, keep_alive] {
      Reply reply;
      try {
        reply = self->impl_.api->handle(request);
        // True means stream_body has sent the answer and arranged what follows, so nothing may be
        // written here. On false, reply has become the error and takes the ordinary way out.
        if (reply.stream && self->stream_body(reply, version, keep_alive)) return;
      } catch (const std::exception& e) {
        reply = Reply{};
        reply.status = 500;
        reply.body = dump(json{{"error", std::string("the console failed: ") + e.what()}});
      }
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(reply), version, keep_alive] { self->write(reply, version, keep_alive); });
    });
  }

  // On a worker: runs the reply's stream, each piece written on the I/O
  // thread while the worker waits (so a slow browser slows the reading).
  // False when it failed before anything was sent: `reply` is then the
  // error to answer with.
  bool stream_body(Reply& reply, unsigned version, bool keep_alive) {
    auto self = this->shared_from_this();
    // Runs `op` on the I/O thread and waits for what it reports; false too
    // when the server stops meanwhile and it never runs.
    auto on_io = [&](auto op) {
      auto done = std::make_shared<std::promise<bool>>();
      auto result = done->get_future();
      net::post(stream_.get_executor(), [self, op, done] {
        // Renewed for each piece, so a long download may take any time as long as no single write
        // needs more than 30 s.
        beast::get_lowest_layer(self->stream_).expires_after(kRequestTimeout);
        op([done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
      });
      // The 5 s on top let the stream's own deadline fire first and report a failure. Once the
      // io_context has stopped the promise is never fulfilled, and this limit of 35 s frees the
      // worker.
      return result.wait_for(kRequestTimeout + 5s) == std::future_status::ready && result.get();
    };
    bool started = false;
    bool gone = false;
    auto header = std::make_shared<http::response<http::empty_body>>(http::status::ok, version);
    header->set(http::field::server, "whorlnode-console");
    add_security_headers(*header);
    for (const auto& [name, value] : reply.headers) header->insert(name, value);
    header->set(http::field::content_type, reply.content_type);
    header->keep_alive(keep_alive);
    header->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    // Sends the header along with the first call, not earlier, so that a stream failing at once
    // can still be answered with a proper error status. After one failed write it returns false
    // without trying again.
    auto write = [&](std::string_view piece) {
      if (gone) return false;
      if (!started) {
        started = true;
        gone = !on_io([self, header, serializer](auto handler) {
          http::async_write_header(self->stream_, *serializer, handler);
        });
        if (gone) return false;
      }
      // In chunked encoding a chunk of length zero ends the body, so an empty piece must not be
      // sent as one.
      if (piece.empty()) return true;
      auto text = std::make_shared<std::string>(piece);
      gone = !on_io([self, text](auto handler) {
        // The chunk only points into the string; capturing it in the handler keeps it valid even
        // if the worker has stopped waiting.
        net::async_write(self->stream_, http::make_chunk(net::buffer(*text)), [text, handler](beast::error_code ec,
                                                                                             std::size_t n) {
          handler(ec, n);
        });
      });
      return !gone;
    };
    auto result = reply.stream(write);
    if (!started && !result) {
      reply = Reply{};
      reply.status = result.error().status;
      reply.body = dump(json{{"error", result.error().message}});
      return false;
    }
    // A stream that succeeds without a piece still needs its header; with the last chunk after it,
    // the client gets a complete, empty body.
    if (!started) write("");
    // The closing chunk is tried only when the stream succeeded and no write failed, since it
    // tells the client that the download is complete.
    const bool whole = result && !gone &&
                       on_io([self](auto handler) { net::async_write(self->stream_, http::make_chunk_last(), handler); });
    net::post(stream_.get_executor(), [self, whole, keep_alive] {
      if (!whole) {
        // Cut short: without the last chunk the browser sees the download fail.
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
        return;
      }
      if (keep_alive) {
        self->read();
      } else {
        self->shutdown();
      }
    });
    return true;
  }

  void write(const Reply& reply, unsigned version, bool keep_alive) {
    // Kept in a member because the asynchronous write refers to the message until it completes.
    response_ = std::make_shared<http::response<http::string_body>>(response_of(reply, version, keep_alive));
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    http::async_write(stream_, *response_, [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!keep_alive) {
        self->shutdown();
        return;
      }
      self->read();
    });
  }

  // Over TLS this sends the closing alert and waits at most 5 s for the exchange. On plain TCP
  // only the sending side is shut, so the client can still read the answer to its end.
  void shutdown() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(5s);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  Server::Impl& impl_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> response_;
};

}  // namespace

// Each accept arms the next one, which keeps the I/O thread supplied with work. The chain ends
// when stop closes the acceptor.
void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again in a moment rather than spin.
      auto timer = std::make_shared<net::steady_timer>(ioc, 100ms);
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    {
      beast::error_code ignored;
      // A client that has already gone gives an empty endpoint here instead of an exception, which
      // would escape into the I/O thread.
      auto remote = socket.remote_endpoint(ignored).address().to_string();
      if (tls_context) {
        std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls_context), *this,
            std::move(remote))
            ->start();
      } else {
        std::make_shared<HttpConnection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *this,
                                                            std::move(remote))
            ->start();
      }
    }
    accept();
  });
}

// Sets everything up before any thread starts, so a failure can simply return its message and let
// the half-built Impl go. The caller must keep the site alive as long as the server, which holds
// it by reference.
std::expected<std::unique_ptr<Server>, std::string> Server::start(const ServerSettings& settings, Accounts accounts,
                                                                  Site& site) {
  auto impl = std::make_unique<Impl>(settings, std::move(accounts), site);
  if (settings.tls_cert.has_value() != settings.tls_key.has_value())
    return std::unexpected("a TLS certificate needs its key, and the key its certificate");
  if (settings.tls_cert) {
    impl->tls_context.emplace(ssl::context::tls_server);
    auto& ctx = *impl->tls_context;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    ctx.use_certificate_chain_file(*settings.tls_cert, ec);
    if (ec) return std::unexpected("cannot use the TLS certificate " + *settings.tls_cert + ": " + ec.message());
    ctx.use_private_key_file(*settings.tls_key, ssl::context::pem, ec);
    if (ec) return std::unexpected("cannot use the TLS key " + *settings.tls_key + ": " + ec.message());
  }

  const std::string where = settings.listen_host + ":" + std::to_string(settings.listen_port);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto endpoints = resolver.resolve(settings.listen_host, std::to_string(settings.listen_port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return std::unexpected("cannot listen on " + where + ": " + ec.message());
  // Only the first resolved address is listened on, even when a host name has several.
  const auto endpoint = endpoints.begin()->endpoint();
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on " + where + ": " + ec.message());
  // Asked of the socket because listen_port 0 lets the system choose; port and url then report the
  // real number.
  impl->port = acceptor.local_endpoint().port();

  Impl* raw = impl.get();
  impl->api = std::make_unique<Api>(site, impl->accounts, impl->sessions, impl->throttle, settings.web_dir,
                                    settings.tls_cert.has_value(), [raw](const std::string& token) {
                                      // A logout runs on a worker while the hub belongs to the I/O
                                      // thread, so the closing is posted there.
                                      net::post(raw->ioc, [raw, token] { raw->hub.close_session(token); });
                                    });
  impl->gate->impl = raw;
  // The callback owns a share of the gate and nothing of the server, so the site may go on calling
  // it after the server is destroyed.
  site.on_push([gate = impl->gate](const json& message) {
    auto text = std::make_shared<const std::string>(dump(message));
    std::lock_guard lock(gate->mutex);
    if (!gate->impl) return;
    Impl* impl = gate->impl;
    net::post(impl->ioc, [impl, text] { impl->hub.broadcast(text); });
  });
  // Must come before the thread starts: run returns at once when the io_context has no work.
  impl->accept();
  impl->io_thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->tls_context.has_value(); }

std::string Server::url() const {
  const auto& host = impl_->settings.listen_host;
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(tls() ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port());
}

// Shuts the gate first, then the sockets, then the threads. The destructor calls it again, so a
// repeat must do nothing. It must not be called from the I/O thread or a worker, since it joins
// both.
void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->impl = nullptr;
  }
  Impl* raw = impl_.get();
  net::post(raw->ioc, [raw] {
    beast::error_code ignored;
    raw->acceptor.close(ignored);
    raw->hub.close_all();
  });
  // A moment for the close frames to go out, then everything else is cut.
  std::this_thread::sleep_for(100ms);
  raw->ioc.stop();
  if (raw->io_thread.joinable()) raw->io_thread.join();
  // Comes after the I/O thread has ended but while the io_context still exists: jobs that finish
  // now can post to it, though their handlers will not run. Waits for the jobs in progress,
  // including a site call that blocks or a download sitting out its 35 s.
  raw->pool.join();
}

}  // namespace whorlnode::console
