// Typed signals and receiving objects.
//
// A receiver derives has_slots<multi_threaded_local>; a signal is a member
// of the sender and is connected to member functions of receivers:
//
//   struct Sink : VELK::sHelper::sigslot::has_slots<> {
//     void OnFrame(int id, const std::string& data);
//   };
//   VELK::sHelper::sigslot::signal<int, const std::string&> sig_frame;
//   sig_frame.connect(&sink, &Sink::OnFrame);
//   sig_frame.emit(7, text);           // or sig_frame(7, text)
//
// Emission calls every connection synchronously on the emitting thread, in
// connection order, with the signal's (recursive) lock held. Connections are
// two-sided: whichever side is destroyed first removes them from both, so a
// signal never calls a destroyed receiver (destroy a receiver only while no
// other thread emits to it). A slot may disconnect itself,
// another receiver or everything, connect new receivers, or emit the same
// signal again; every emission still reaches each receiver that is connected
// when its turn comes.
#pragma once

#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace VELK {
namespace sHelper {
namespace sigslot {

// Threading policy: one recursive lock per object.
class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : mutex_(mtx) { mutex_->lock(); }
  ~lock_block() { mutex_->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  mt_policy* mutex_;
};

class _signal_base_interface;

class has_slots_interface {
 private:
  using signal_connect_t = void (*)(has_slots_interface* self, _signal_base_interface* sender);
  using signal_disconnect_t = void (*)(has_slots_interface* self, _signal_base_interface* sender);
  using disconnect_all_t = void (*)(has_slots_interface* self);

  const signal_connect_t m_signal_connect;
  const signal_disconnect_t m_signal_disconnect;
  const disconnect_all_t m_disconnect_all;

 protected:
  has_slots_interface(signal_connect_t conn, signal_disconnect_t disc, disconnect_all_t disc_all)
      : m_signal_connect(conn), m_signal_disconnect(disc), m_disconnect_all(disc_all) {}
  virtual ~has_slots_interface() = default;

 public:
  void signal_connect(_signal_base_interface* sender) { m_signal_connect(this, sender); }
  void signal_disconnect(_signal_base_interface* sender) { m_signal_disconnect(this, sender); }
  void disconnect_all() { m_disconnect_all(this); }
};

class _signal_base_interface {
 private:
  using slot_disconnect_t = void (*)(_signal_base_interface* self, has_slots_interface* pslot);
  using slot_duplicate_t = void (*)(_signal_base_interface* self, const has_slots_interface* poldslot,
                                    has_slots_interface* pnewslot);

  const slot_disconnect_t m_slot_disconnect;
  const slot_duplicate_t m_slot_duplicate;

 protected:
  _signal_base_interface(slot_disconnect_t disc, slot_duplicate_t dupl)
      : m_slot_disconnect(disc), m_slot_duplicate(dupl) {}
  ~_signal_base_interface() = default;

 public:
  void slot_disconnect(has_slots_interface* pslot) { m_slot_disconnect(this, pslot); }
  void slot_duplicate(const has_slots_interface* poldslot, has_slots_interface* pnewslot) {
    m_slot_duplicate(this, poldslot, pnewslot);
  }
};

// One connection: the receiver, its member function (stored in 16 bytes)
// and the function that casts both back and makes the call.
class _opaque_connection {
 private:
  using emit_t = void (*)(const _opaque_connection*);
  template <typename FromT, typename ToT>
  union union_caster {
    FromT from;
    ToT to;
  };

  emit_t pemit;
  has_slots_interface* pdest;
  // Large enough for a member-function pointer of any single-inheritance or
  // multiple-inheritance class on this ABI (two words).
  unsigned char pmethod[16];

 public:
  template <typename DestT, typename... Args>
  _opaque_connection(DestT* pd, void (DestT::*pm)(Args...)) : pdest(pd) {
    using pm_t = void (DestT::*)(Args...);
    static_assert(sizeof(pm_t) <= sizeof(pmethod), "member-function pointer too large");
    std::fill(std::begin(pmethod), std::end(pmethod), 0);
    union_caster<pm_t, unsigned char[sizeof(pm_t)]> caster{};
    caster.from = pm;
    std::copy(std::begin(caster.to), std::end(caster.to), pmethod);
    using em_t = void (*)(const _opaque_connection*, Args...);
    union_caster<em_t, emit_t> caster2{};
    caster2.from = &_opaque_connection::emitter<DestT, Args...>;
    pemit = caster2.to;
  }

  has_slots_interface* getdest() const { return pdest; }

  _opaque_connection duplicate(has_slots_interface* newtarget) const {
    _opaque_connection res = *this;
    res.pdest = newtarget;
    return res;
  }

  template <typename... Args>
  void emit(Args... args) const {
    using em_t = void (*)(const _opaque_connection*, Args...);
    union_caster<emit_t, em_t> caster{};
    caster.from = pemit;
    (caster.to)(this, args...);
  }

 private:
  template <typename DestT, typename... Args>
  static void emitter(const _opaque_connection* self, Args... args) {
    using pm_t = void (DestT::*)(Args...);
    union_caster<unsigned char[sizeof(pm_t)], pm_t> caster{};
    std::copy(self->pmethod, self->pmethod + sizeof(pm_t), caster.from);
    pm_t pm = caster.to;
    (static_cast<DestT*>(self->pdest)->*(pm))(args...);
  }
};

template <class mt_policy>
class _signal_base : public _signal_base_interface, public mt_policy {
 protected:
  using connections_list = std::list<_opaque_connection>;
  using iterator = connections_list::iterator;

  _signal_base() : _signal_base_interface(&_signal_base::do_slot_disconnect, &_signal_base::do_slot_duplicate) {}

  ~_signal_base() { disconnect_all(); }

 private:
  _signal_base& operator=(const _signal_base&) = delete;

 public:
  _signal_base(const _signal_base& o)
      : _signal_base_interface(&_signal_base::do_slot_disconnect, &_signal_base::do_slot_duplicate),
        mt_policy() {
    lock_block<mt_policy> lock(const_cast<_signal_base*>(&o));
    for (const auto& conn : o.m_connected_slots) {
      m_connected_slots.push_back(conn);
      conn.getdest()->signal_connect(this);
    }
  }

  bool is_empty() {
    lock_block<mt_policy> lock(this);
    return m_connected_slots.empty();
  }

  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    while (!m_connected_slots.empty()) {
      has_slots_interface* pdest = m_connected_slots.front().getdest();
      remove_record(m_connected_slots.begin());
      pdest->signal_disconnect(this);
    }
  }

  // Removes every connection to `pclass`.
  void disconnect(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    bool found = false;
    iterator it = m_connected_slots.begin();
    while (it != m_connected_slots.end()) {
      iterator next = std::next(it);
      if (it->getdest() == pclass) {
        remove_record(it);
        found = true;
      }
      it = next;
    }
    if (found) pclass->signal_disconnect(this);
  }

 private:
  // Removes one record; every emission in progress whose next record it
  // was moves on to the record after it.
  void remove_record(iterator it) {
    iterator next = std::next(it);
    for (iterator* active : m_active_iterators) {
      if (*active == it) *active = next;
    }
    m_connected_slots.erase(it);
  }

  static void do_slot_disconnect(_signal_base_interface* p, has_slots_interface* pslot) {
    _signal_base* const self = static_cast<_signal_base*>(p);
    lock_block<mt_policy> lock(self);
    iterator it = self->m_connected_slots.begin();
    while (it != self->m_connected_slots.end()) {
      iterator next = std::next(it);
      if (it->getdest() == pslot) self->remove_record(it);
      it = next;
    }
  }

  static void do_slot_duplicate(_signal_base_interface* p, const has_slots_interface* oldtarget,
                                has_slots_interface* newtarget) {
    _signal_base* const self = static_cast<_signal_base*>(p);
    lock_block<mt_policy> lock(self);
    // Only the records present now; copies appended below are not revisited.
    const size_t count = self->m_connected_slots.size();
    iterator it = self->m_connected_slots.begin();
    for (size_t i = 0; i < count; ++i, ++it) {
      if (it->getdest() == oldtarget) self->m_connected_slots.push_back(it->duplicate(newtarget));
    }
  }

 protected:
  // Calls every connection in order. Each emission walks with an iterator
  // of its own (registered so that removals can move it), so an emission
  // nested inside a slot does not disturb the one around it.
  template <typename... Args>
  void emit_all(Args... args) {
    lock_block<mt_policy> lock(this);
    iterator current = m_connected_slots.begin();
    m_active_iterators.push_back(&current);
    struct Pop {
      std::vector<iterator*>* v;
      ~Pop() { v->pop_back(); }
    } pop{&m_active_iterators};
    while (current != m_connected_slots.end()) {
      iterator it = current;
      ++current;
      it->template emit<Args...>(args...);
    }
  }

  connections_list m_connected_slots;
  std::vector<iterator*> m_active_iterators;
};

template <class mt_policy = multi_threaded_local>
class has_slots : public has_slots_interface, public mt_policy {
 private:
  using sender_set = std::set<_signal_base_interface*>;

 public:
  has_slots() : has_slots_interface(&has_slots::do_signal_connect, &has_slots::do_signal_disconnect,
                                    &has_slots::do_disconnect_all) {}

  has_slots(const has_slots& hs)
      : has_slots_interface(&has_slots::do_signal_connect, &has_slots::do_signal_disconnect,
                            &has_slots::do_disconnect_all),
        mt_policy() {
    sender_set senders;
    {
      lock_block<mt_policy> lock(const_cast<has_slots*>(&hs));
      senders = hs.m_senders;
    }
    for (_signal_base_interface* sender : senders) {
      sender->slot_duplicate(&hs, this);
      lock_block<mt_policy> lock(this);
      m_senders.insert(sender);
    }
  }

  has_slots& operator=(const has_slots&) { return *this; }

  ~has_slots() override { this->disconnect_all(); }

 private:
  static void do_signal_connect(has_slots_interface* p, _signal_base_interface* sender) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    self->m_senders.insert(sender);
  }

  static void do_signal_disconnect(has_slots_interface* p, _signal_base_interface* sender) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    self->m_senders.erase(sender);
  }

  // Takes the set out under the receiver's lock, then disconnects from each
  // signal without holding it, so that locks are always taken signal first,
  // receiver second. A signal that connects meanwhile is caught by the next
  // pass.
  static void do_disconnect_all(has_slots_interface* p) {
    has_slots* const self = static_cast<has_slots*>(p);
    for (;;) {
      sender_set senders;
      {
        lock_block<mt_policy> lock(self);
        if (self->m_senders.empty()) return;
        senders.swap(self->m_senders);
      }
      for (_signal_base_interface* sender : senders) sender->slot_disconnect(p);
    }
  }

  sender_set m_senders;
};

template <class mt_policy, typename... Args>
class signal_with_thread_policy : public _signal_base<mt_policy> {
 private:
  using base = _signal_base<mt_policy>;

 public:
  signal_with_thread_policy() = default;
  signal_with_thread_policy(const signal_with_thread_policy&) = default;

  template <class desttype>
  void connect(desttype* pclass, void (desttype::*pmemfun)(Args...)) {
    {
      lock_block<mt_policy> lock(this);
      this->m_connected_slots.push_back(_opaque_connection(pclass, pmemfun));
    }
    pclass->signal_connect(static_cast<_signal_base_interface*>(this));
  }

  void emit(Args... args) { this->template emit_all<Args...>(args...); }
  void operator()(Args... args) { emit(args...); }
};

template <typename... Args>
using signal = signal_with_thread_policy<multi_threaded_local, Args...>;

}  // namespace sigslot
}  // namespace sHelper
}  // namespace VELK
