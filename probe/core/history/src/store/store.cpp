// Opening history.db, the statement wrapper and the connection's statement cache.
#include "tolvaran/core/store/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

#include "store_internal.hpp"
#include "tolvaran/base/expected.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::store {

namespace fs = std::filesystem;

// ---- errors ----

StoreError StoreError::sqlite(int code, std::string message) {
  return StoreError{Kind::sqlite, code, std::move(message)};
}

StoreError StoreError::json(std::string message) { return StoreError{Kind::json, 0, std::move(message)}; }

StoreError StoreError::json(const tolvaran::json::Error& e) { return json(e.text()); }

StoreError StoreError::no_rows() { return sqlite(0, "query returned no rows"); }

std::string StoreError::text() const {
  return (kind == Kind::sqlite ? std::string("sqlite: ") : std::string("json: ")) + message;
}

namespace detail {

StoreError error_of(sqlite3* db, int rc) {
  // The connection's message belongs to this failure only when its code is the one we got.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    const char* m = sqlite3_errmsg(db);
    if (m != nullptr) return StoreError::sqlite(rc, m);
  }
  return StoreError::sqlite(rc, sqlite3_errstr(rc));
}

}  // namespace detail

using detail::error_of;

// ---- the connection ----

Connection::~Connection() {
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  cache.clear();
  if (db != nullptr) sqlite3_close_v2(db);
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto same = std::find_if(cache.begin(), cache.end(), [&](const auto& e) { return e.first == sql; });
  if (same != cache.end()) {
    // Another copy was prepared while this one was out; keep one of them.
    sqlite3_finalize(stmt);
    return;
  }
  cache.emplace_front(std::move(sql), stmt);
  while (cache.size() > statement_cache_capacity) {
    sqlite3_finalize(cache.back().second);
    cache.pop_back();
  }
}

sqlite3_stmt* Connection::take(std::string_view sql) {
  auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& e) { return e.first == sql; });
  if (it == cache.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  cache.erase(it);
  return stmt;
}

// ---- statements ----

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, std::string cache_key, bool cached)
    : conn_(conn), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      cached_(std::exchange(other.cached_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
    cached_ = std::exchange(other.cached_, false);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_ && conn_ != nullptr) conn_->give_back(std::move(cache_key_), stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  conn_ = nullptr;
}

StoreError Statement::error(int rc) const { return error_of(sqlite3_db_handle(stmt_), rc); }

Status Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Status Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Status Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Status Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  StoreError e = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Result<std::int64_t> Statement::execute() {
  while (TOLVARAN_TRY(step())) {
  }
  std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

StoreError Statement::column_type_error(int column, std::string_view wanted, std::string_view got_note) const {
  const char* name = sqlite3_column_name(stmt_, column);
  std::string m = "invalid column type ";
  m += type_name(sqlite3_column_type(stmt_, column));
  m += got_note;
  m += " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : "?");
  m += ", expected ";
  m += wanted;
  return StoreError::sqlite(0, std::move(m));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::int64_t> Statement::get_i64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(column, "Integer"));
  }
  return sqlite3_column_int64(stmt_, column);
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{TOLVARAN_TRY(get_i64(column))};
}

Result<double> Statement::get_f64(int column) const {
  int t = sqlite3_column_type(stmt_, column);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, column);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, column));
  return std::unexpected(column_type_error(column, "Real"));
}

Result<std::optional<double>> Statement::get_opt_f64(int column) const {
  if (is_null(column)) return std::optional<double>{};
  return std::optional<double>{TOLVARAN_TRY(get_f64(column))};
}

Result<bool> Statement::get_bool(int column) const { return TOLVARAN_TRY(get_i64(column)) != 0; }

Result<std::string> Statement::get_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(column, "Text"));
  }
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  std::string text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  // SQLite stores whatever bytes it was given as TEXT; every text the store hands on is UTF-8.
  if (!utf8::valid(text)) return std::unexpected(column_type_error(column, "Text", " holding invalid UTF-8"));
  return text;
}

std::optional<std::string_view> Statement::text_bytes(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::get_opt_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  return std::optional<std::string>{TOLVARAN_TRY(get_text(column))};
}

// ---- transactions ----

Result<Transaction> Transaction::begin(Store& store) {
  TOLVARAN_TRY(store.execute_batch("BEGIN IMMEDIATE"));
  return Transaction(store);
}

Status Transaction::commit() {
  Store* store = std::exchange(store_, nullptr);
  Status r = store->execute_batch("COMMIT");
  if (!r && sqlite3_get_autocommit(store->conn_->db) == 0) (void)store->execute_batch("ROLLBACK");
  return r;
}

Transaction::~Transaction() {
  // Roll back only what is still open: some errors inside (a full disk, say) end the
  // transaction on their own.
  if (store_ != nullptr && sqlite3_get_autocommit(store_->conn_->db) == 0) (void)store_->execute_batch("ROLLBACK");
}

WriteTransaction::WriteTransaction(std::unique_ptr<Transaction> tx) : tx_(std::move(tx)) {}
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;
WriteTransaction::~WriteTransaction() = default;

Status WriteTransaction::commit() {
  if (!tx_) return std::unexpected(StoreError::sqlite(0, "the transaction is already over"));
  std::unique_ptr<Transaction> tx = std::move(tx_);
  return tx->commit();
}

Result<WriteTransaction> Store::begin_write() {
  Transaction tx = TOLVARAN_TRY(Transaction::begin(*this));
  return WriteTransaction(std::make_unique<Transaction>(std::move(tx)));
}

// ---- the store ----

Store::Store(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::size_t Store::cached_statements() const { return conn_ ? conn_->cache.size() : 0; }

std::int64_t Store::generation() const { return sqlite3_total_changes64(conn_->db); }

std::int64_t Store::data_generation() const { return sqlite3_total_changes64(conn_->db) - conn_->meta_changes; }

Result<Statement> Store::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn_->db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(conn_->db, rc));
  if (stmt == nullptr) return std::unexpected(StoreError::sqlite(0, "the statement text is empty"));
  if (tail != nullptr) {
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    bool blank = std::all_of(rest.begin(), rest.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ';'; });
    if (!blank) {
      sqlite3_finalize(stmt);
      return std::unexpected(StoreError::sqlite(0, "the statement text holds more than one statement"));
    }
  }
  return Statement(conn_.get(), stmt, {}, false);
}

Result<Statement> Store::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* stmt = conn_->take(sql)) return Statement(conn_.get(), stmt, std::string(sql), true);
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
  return Statement(conn_.get(), stmt, std::string(sql), true);
}

Status Store::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(conn_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StoreError e = message != nullptr ? StoreError::sqlite(sqlite3_extended_errcode(conn_->db), message)
                                    : error_of(conn_->db, rc);
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

Result<std::int64_t> Store::query_i64(std::string_view sql) {
  Statement st = TOLVARAN_TRY(prepare(sql));
  if (!TOLVARAN_TRY(st.step())) return std::unexpected(StoreError::no_rows());
  return st.get_i64(0);
}

namespace {

// SQLite takes file names as C strings: a zero byte would cut the path short.
std::optional<StoreError> zero_byte(const std::string& name) {
  auto zero = name.find('\0');
  if (zero == std::string::npos) return std::nullopt;
  return StoreError::sqlite(0, "the path holds a zero byte at position " + std::to_string(zero));
}

}  // namespace

Result<Store> Store::open_with(const std::string& name, int flags) {
  if (auto e = zero_byte(name)) return std::unexpected(std::move(*e));
  auto conn = std::make_unique<Connection>();
  int rc = sqlite3_open_v2(name.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (conn->db == nullptr) return std::unexpected(StoreError::sqlite(rc, sqlite3_errstr(rc)));
    return std::unexpected(error_of(conn->db, sqlite3_extended_errcode(conn->db)));
  }
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, busy_timeout_ms);
  return Store(std::move(conn));
}

void Store::read_through_map() {
  // A setting of this connection alone, nothing in the file changes; only speed rests on it,
  // so a connection that keeps reading by system calls works the same.
  (void)execute_batch("PRAGMA mmap_size = " + std::to_string(mapped_bytes));
}

namespace {

constexpr std::string_view schema_batch =
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "key TEXT PRIMARY KEY, value TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS minute (\n"
    "ts INTEGER PRIMARY KEY, row TEXT NOT NULL,\n"
    "lag REAL, local_p50 REAL, edge_p50 REAL, internet_p50 REAL, network TEXT\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS events (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "ts INTEGER NOT NULL, ended_ts INTEGER, kind TEXT, severity TEXT,\n"
    "leg TEXT, detail TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS events_ts ON events(ts);\n"
    "CREATE TABLE IF NOT EXISTS tests (\n"
    "ts INTEGER PRIMARY KEY, kind TEXT, engine TEXT,\n"
    "down_mbps REAL, up_mbps REAL, ping_idle REAL, ping_loaded REAL,\n"
    "jitter REAL, bytes INTEGER, ok INTEGER, network TEXT, row TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS tests_kind_ts ON tests(kind, ts);\n"
    "CREATE TABLE IF NOT EXISTS queue (\n"
    "id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, line TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS network_number (\n"
    "n INTEGER PRIMARY KEY AUTOINCREMENT, fingerprint TEXT NOT NULL UNIQUE\n"
    ");";

// The folder made canonical and the file name joined to it; the path as given when it has no
// such parts or the folder cannot be resolved. The last component is never resolved.
fs::path resolve_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  fs::path name = path.filename();
  if (parent.empty() || name.empty()) return path;
  std::error_code ec;
  fs::path canonical = fs::canonical(parent, ec);
  if (ec) return path;
  return canonical / name;
}

// An opening's error with the file's path after its sentence ("sqlite: file is not a database:
// <path>"), so that whoever reads it knows which file to mend or move. Every caller shows the
// error as it is; none adds the path again.
Result<Store> naming_the_file(Result<Store> opened, const fs::path& path) {
  if (!opened) opened.error().message += ": " + path.string();
  return opened;
}

// Whether something (of any kind, a dangling link included) stands at `path`.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string immutable_uri(const fs::path& path) {
  fs::path absolute = path;
  if (!path.empty()) {
    std::error_code ec;
    fs::path a = fs::absolute(path, ec);
    if (!ec) absolute = a;
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : absolute.string()) {
    auto b = static_cast<unsigned char>(ch);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~' || b == '/' || b == ':';
    if (plain) {
      uri += ch;
    } else {
      uri += '%';
      uri += hex[b >> 4];
      uri += hex[b & 0x0F];
    }
  }
  uri += "?immutable=1";
  return uri;
}

Result<Store> Store::open(const fs::path& path) {
  // Checked before any folder is made: the system calls below would stop at the zero byte and
  // make a folder the caller never named.
  if (auto e = zero_byte(path.string())) return std::unexpected(std::move(*e));
  if (path.has_parent_path()) {
    // A failure is not reported here: the open below names its own.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  return naming_the_file(
      [&]() -> Result<Store> {
        auto store = open_with(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                  SQLITE_OPEN_NOMUTEX);
        if (!store) return store;
        // A file that is not a database (or a damaged one) is found here, at its first read.
        TOLVARAN_TRY(store->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
        store->read_through_map();
        TOLVARAN_TRY(store->execute_batch(schema_batch));
        TOLVARAN_TRY(store->migrate());
        return store;
      }(),
      path);
}

Result<Store> Store::open_existing(const fs::path& path) {
  // Checked before the folder is resolved, which would cut the path at the zero byte and could
  // lead to another file.
  if (auto e = zero_byte(path.string())) return std::unexpected(std::move(*e));
  fs::path resolved = resolve_folder(path);
  return naming_the_file(
      open_with(resolved.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW), path);
}

Result<Store> Store::open_read_only(const fs::path& path) {
  if (auto e = zero_byte(path.string())) return std::unexpected(std::move(*e));
  fs::path resolved = resolve_folder(path);
  const std::string name = resolved.string();
  auto log = tolvaran::log::get("tolvaran_core::store");
  Result<Store> store = [&] {
    if (entry_exists(name + "-wal") && entry_exists(name + "-shm")) {
      // The agent is writing (or wrote) in WAL mode: read through its log so that its latest
      // commits are seen and its locks are honoured.
      log->debug("history: read-only beside its log, {}", name);
      return open_with(name, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    }
    // Without both log files a read-only connection cannot open a WAL database; as an immutable
    // file SQLite takes no locks and needs neither.
    log->debug("history: read-only and immutable, {}", name);
    return open_with(immutable_uri(resolved),
                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  }();
  if (store) {
    if (auto set = store->execute_batch("PRAGMA query_only = ON"); !set) store = std::unexpected(set.error());
  }
  return naming_the_file(std::move(store), path);
}

}  // namespace tolvaran::store
