// A stream layer for Boost.Asio that hides the handler types of the layer above from
// the layer below.
//
// Every composed operation of Asio and Beast is a template on its completion handler,
// and the handler of each lower operation is the whole operation above it. A TLS
// stream under a WebSocket stream is driven by dozens of distinct operations (reads,
// writes of each buffer sequence, the handshake, the close, the pings), so without a
// break the TCP stream's operations and their timers and executor glue are compiled
// once for each of them: most of the code of a translation unit that uses Beast over
// TLS. Put between two layers, `ErasedLayer` has one read and one write function that
// every caller shares: the layer below sees a single handler type and is compiled once.
//
// The erased handler keeps what the lower layer asks of the real one: its executor,
// its cancellation slot and whether it continues an operation. It is stored in place
// in one of two slots the layer shares with its pending operations (a TLS, WebSocket
// or HTTP stream has at most one read and one write in flight on the layer below it),
// so a read or write costs no allocation; a third operation at once still works, its
// handler on the heap.
//
// Header only, for the .cpp files that already use Beast and Asio.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::asio {

namespace detail {

// The two in-place slots of one layer, shared with the handlers that occupy them so a
// handler destroyed after its layer (an operation left in a stopped I/O context)
// still has its storage.
struct HandlerSlots {
  static constexpr std::size_t kSize = 1024;
  struct Slot {
    alignas(std::max_align_t) unsigned char bytes[kSize];
    bool busy = false;
  };
  Slot slots[2];
};

}  // namespace detail

// The completion handler the layer below sees: void(error_code, size_t), move only.
class ErasedHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  template <class Handler>
  ErasedHandler(Handler&& h, const std::shared_ptr<detail::HandlerSlots>& slots, const executor_type& fallback) {
    using H = std::decay_t<Handler>;
    static_assert(std::is_same_v<boost::asio::associated_allocator_t<H>, std::allocator<void>>,
                  "a handler with its own allocator would lose it here");
    executor_ = boost::asio::get_associated_executor(h, fallback);
    cancel_ = boost::asio::get_associated_cancellation_slot(h);
    continuation_ = boost_asio_handler_cont_helpers::is_continuation(h);
    detail::HandlerSlots::Slot* slot = nullptr;
    if constexpr (sizeof(H) <= detail::HandlerSlots::kSize && alignof(H) <= alignof(std::max_align_t)) {
      for (auto& s : slots->slots) {
        if (!s.busy) {
          slot = &s;
          break;
        }
      }
    }
    if (slot) {
      obj_ = ::new (static_cast<void*>(slot->bytes)) H(std::forward<Handler>(h));
      slot->busy = true;
      slot_ = slot;
      slots_ = slots;
    } else {
      obj_ = new H(std::forward<Handler>(h));
    }
    ops_ = &kOps<H>;
  }

  ErasedHandler(ErasedHandler&& o) noexcept
      : executor_(std::move(o.executor_)),
        cancel_(o.cancel_),
        continuation_(o.continuation_),
        obj_(std::exchange(o.obj_, nullptr)),
        ops_(o.ops_),
        slot_(std::exchange(o.slot_, nullptr)),
        slots_(std::move(o.slots_)) {}
  ErasedHandler& operator=(ErasedHandler&&) = delete;
  ErasedHandler(const ErasedHandler&) = delete;

  ~ErasedHandler() {
    if (obj_) ops_->destroy(*this);
  }

  void operator()(boost::system::error_code ec, std::size_t n) {
    // The handler leaves its slot before it runs, so it may start the next operation.
    ops_->call(*this, ec, n);
  }

  executor_type get_executor() const noexcept { return executor_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return cancel_; }

  friend bool asio_handler_is_continuation(ErasedHandler* h) { return h->continuation_; }

 private:
  struct Ops {
    void (*call)(ErasedHandler&, boost::system::error_code, std::size_t);
    void (*destroy)(ErasedHandler&);
  };

  template <class H>
  void Release(H* h) {
    obj_ = nullptr;
    if (slot_) {
      h->~H();
      std::exchange(slot_, nullptr)->busy = false;
      slots_.reset();
    } else {
      delete h;
    }
  }

  template <class H>
  static void Call(ErasedHandler& self, boost::system::error_code ec, std::size_t n) {
    H* stored = static_cast<H*>(self.obj_);
    H h(std::move(*stored));
    self.Release(stored);
    std::move(h)(ec, n);
  }
  template <class H>
  static void Destroy(ErasedHandler& self) {
    self.Release(static_cast<H*>(self.obj_));
  }
  template <class H>
  static constexpr Ops kOps{&Call<H>, &Destroy<H>};

  executor_type executor_;
  cancellation_slot_type cancel_;
  bool continuation_ = false;
  void* obj_ = nullptr;
  const Ops* ops_ = nullptr;
  detail::HandlerSlots::Slot* slot_ = nullptr;
  std::shared_ptr<detail::HandlerSlots> slots_;
};

// A copy of a buffer sequence as one type: the same buffers in the same order, so the
// layer below reads or writes exactly what it would have been given. Up to 16 buffers
// (a WebSocket frame has two or three) are held in place, more on the heap.
template <class Buffer>
class BufferList {
 public:
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Buffers>
  explicit BufferList(const Buffers& buffers) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (n_ < kInline) {
        inline_[n_++] = b;
        continue;
      }
      if (more_.empty()) more_.assign(inline_.begin(), inline_.end());
      more_.push_back(b);
    }
  }

  const Buffer* begin() const noexcept { return more_.empty() ? inline_.data() : more_.data(); }
  const Buffer* end() const noexcept { return more_.empty() ? inline_.data() + n_ : more_.data() + more_.size(); }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<Buffer, kInline> inline_{};
  std::size_t n_ = 0;
  std::vector<Buffer> more_;
};

// Wraps the stream Next (constructed from the layer's arguments), reached as
// next_layer(); Beast's get_lowest_layer looks through it. A read or write of one
// buffer reaches Next as one buffer, any other sequence as a BufferList. A TLS stream
// above asks its lower layer for lowest_layer() only for the executor: it is Next.
template <class Next>
class ErasedLayer {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
    requires(!(sizeof...(Args) == 1 && (std::is_same_v<std::decay_t<Args>, ErasedLayer> && ...)))
  explicit ErasedLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}
  ErasedLayer(ErasedLayer&&) noexcept(std::is_nothrow_move_constructible_v<Next>) = default;
  ErasedLayer& operator=(ErasedLayer&&) noexcept(std::is_nothrow_move_assignable_v<Next>) = default;

  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_; }
  const lowest_layer_type& lowest_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    using Seq = Flat<MutableBuffers, boost::asio::mutable_buffer>;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Seq& b) { ReadSome(b, Erase(std::move(handler))); }, token, Seq(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    using Seq = Flat<ConstBuffers, boost::asio::const_buffer>;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Seq& b) { WriteSome(b, Erase(std::move(handler))); }, token, Seq(buffers));
  }

 private:
  template <class Handler>
  ErasedHandler Erase(Handler&& h) {
    return ErasedHandler(std::forward<Handler>(h), slots_, next_.get_executor());
  }
  template <class Buffers, class Buffer>
  using Flat = std::conditional_t<std::is_convertible_v<Buffers, Buffer>, Buffer, BufferList<Buffer>>;

  // One of each per buffer form, whoever calls.
  template <class Buffers>
  void ReadSome(const Buffers& b, ErasedHandler h) {
    next_.async_read_some(b, std::move(h));
  }
  template <class Buffers>
  void WriteSome(const Buffers& b, ErasedHandler h) {
    next_.async_write_some(b, std::move(h));
  }

  Next next_;
  std::shared_ptr<detail::HandlerSlots> slots_ = std::make_shared<detail::HandlerSlots>();
};

// A WebSocket close tears down the layer below (after the TLS shutdown) as it would
// without this one.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ErasedLayer<Next>& layer, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace base::asio
