#pragma once

// The store handle and the frames that the store's operations run in.
//
// Work inside a transaction is written as steps: functions that take the open frame,
// StoreTransaction&, and open none of their own, so that a caller can put several steps in one
// transaction. An operation that the rest of the system calls on its own is a step with a thin
// wrapper on Store& that opens the frame:
//
//   Result<Thing> make_thing(StoreTransaction& tx, ...) {
//     auto insert = TRY(tx.conn().prepare("INSERT INTO things ..."));
//     ...
//     auto event = TRY(append_in_transaction(tx, session, "thing.made", kActorHuman, data));
//     return Thing{...};
//   }
//   Result<Thing> make_thing(Store& store, ...) {
//     return store.write([&](StoreTransaction& tx) { return make_thing(tx, ...); });
//   }
//
// so that its rows and its ledger event are committed together or not at all. A step that fails
// may have done part of its work: its error must end the frame (TRY does), whose ROLLBACK then
// takes that part back. A step that only
// reads is wrapped with Store::snapshot. Store::read runs a single statement, outside any
// transaction.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "ledger/keys.h"
#include "store/own_appends.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace brenvik {

// What a step sees: the locked connection in an open transaction, and this device's signing key.
class StoreTransaction {
 public:
  StoreTransaction(sql::Connection& conn, const SigningKey& key) : m_conn(conn), m_key(key) {}
  sql::Connection& conn() { return m_conn; }
  const SigningKey& key() const { return m_key; }

  // The seqs of the ledger events appended in this transaction, known as the connection's own
  // once it commits.
  void note_appended(uint64_t seq) { m_appended.push_back(seq); }
  const std::vector<uint64_t>& appended() const { return m_appended; }

 private:
  sql::Connection& m_conn;
  const SigningKey& m_key;
  std::vector<uint64_t> m_appended;
};

// The one handle on the database. Cheap to copy: every copy shares the single connection (behind
// one lock) and the signing key; the connection closes when the last copy goes, or at close().
// Any thread may use it; operations run one at a time. Made by open_store (store/open.h).
class Store {
 public:
  Store(sql::Connection conn, SigningKey key);

  // This device's signing key and its key id.
  const SigningKey& signing_key() const { return m_shared->key; }
  const std::string& key_id() const { return m_shared->key.key_id(); }

  // Closes the connection of every copy, once the operation running ends: what the -wal holds is
  // copied into the database file first, so that the file alone holds every committed event
  // (SQLite also removes the -wal when no other connection has the database open). When the disk
  // has no room for that, nothing is copied and the close fails with "database or disk is full":
  // the file alone keeps the record it held, the -wal the newest events, until a start or close
  // with room (store/wal.h). Every operation started afterwards, on any copy, fails with
  // closed_store_error() and touches nothing. For a process that ends without unwinding the
  // threads that still hold copies. A second close does nothing. The copy's failure is the
  // result; the connection closes anyway.
  Result<void> close();

  // Runs op(connection) under the store lock, outside any transaction: single-statement reads,
  // and the few single-statement writes that need no event. op returns a Result<T> and must
  // not call back into the store.
  template <typename F>
  auto read(F&& op) -> std::invoke_result_t<F&, sql::Connection&> {
    MutexLock lock(m_shared->mutex);
    if (m_shared->closed)
      return tl::unexpected(closed_store_error());
    return op(m_shared->conn);
  }

  // Runs op(connection, own appends) under the store lock, outside any transaction: for telling
  // the ledger events that this handle's connection committed from those of other connections,
  // and for the handle's ledger watch (store/foreign_appends.h). An op that returns no Result
  // must not use the connection: it also runs once the store is closed.
  template <typename F>
  auto read_with_own_appends(F&& op) -> std::invoke_result_t<F&, sql::Connection&, OwnAppends&> {
    using R = std::invoke_result_t<F&, sql::Connection&, OwnAppends&>;
    MutexLock lock(m_shared->mutex);
    if constexpr (std::is_constructible_v<R, tl::unexpected<Error>>) {
      if (m_shared->closed)
        return R(tl::unexpected(closed_store_error()));
    }
    return op(m_shared->conn, m_shared->own_appends);
  }

  // The frame of a recording step: takes the store lock, executes "BEGIN IMMEDIATE", runs op(tx)
  // and executes "COMMIT" when op succeeded. Whenever it ends with a transaction still open (op
  // failed, or the COMMIT did) it executes "ROLLBACK", ignoring its result. op returns a
  // Result<T>; the first error wins and a result whose COMMIT failed is dropped.
  // op must not call back into the store (the lock is not recursive).
  template <typename F>
  auto write(F&& op) -> std::invoke_result_t<F&, StoreTransaction&> {
    return frame("BEGIN IMMEDIATE", op);
  }

  // The frame of a reading step: the same with "BEGIN", so that every statement of op sees one
  // state of the database and no write lock is taken while it only reads.
  template <typename F>
  auto snapshot(F&& op) -> std::invoke_result_t<F&, StoreTransaction&> {
    return frame("BEGIN", op);
  }

 private:
  template <typename F>
  auto frame(std::string_view begin_sql, F& op) -> std::invoke_result_t<F&, StoreTransaction&> {
    using R = std::invoke_result_t<F&, StoreTransaction&>;
    MutexLock lock(m_shared->mutex);
    if (m_shared->closed)
      return R(tl::unexpect, closed_store_error());
    auto tx = sql::Transaction::begin(m_shared->conn, begin_sql);
    if (!tx)
      return R(tl::unexpect, Error(std::move(tx).error()));
    StoreTransaction frame(m_shared->conn, m_shared->key);
    R result = op(frame);
    if (!result)
      return result;  // the transaction's destructor rolls back
    auto committed = tx->commit();
    if (!committed)
      return R(tl::unexpect, Error(std::move(committed).error()));
    note_committed(frame.appended());
    return result;
  }

  // Records the seqs of a transaction that committed; the store lock is held.
  void note_committed(const std::vector<uint64_t>& appended) REQUIRES(m_shared->mutex);

  struct Shared {
    Shared(sql::Connection c, SigningKey k) : conn(std::move(c)), key(std::move(k)) {}
    // When close() did not close the connection: keeps SQLite from its checkpoint at close when
    // the disk has no room for it (store/wal.h).
    ~Shared();
    Mutex mutex;
    sql::Connection conn GUARDED_BY(mutex);
    const SigningKey key;
    OwnAppends own_appends GUARDED_BY(mutex);
    bool closed GUARDED_BY(mutex) = false;
  };

  std::shared_ptr<Shared> m_shared;
};

}  // namespace brenvik
