// DbStatus: the outcome of one table operation, returned by value. It says
// what happened in the terms the caller acts on (done, no such row, the
// statement failed, refused before any statement ran) and keeps SQLite's
// code of the latest prepare or step for the trace lines that print it.
#pragma once
#include <cstdint>

namespace quorvex {

class DbStatus {
 public:
  enum class Code : uint8_t {
    kOk = 0,       // the statement completed (a lookup found its row)
    kNoRow = 1,    // a lookup ran and found no row with the key
    kFailed = 2,   // the statement failed to prepare or did not complete
    kRefused = 3,  // an argument refused before any statement ran (a null record, PKEY 0)
  };

  // `sqliteCode`: SQLite's code of the latest prepare or step (SQLITE_OK, 0,
  // when none ran or all went well).
  static constexpr DbStatus Ok(int sqliteCode = 0) { return DbStatus(Code::kOk, sqliteCode); }
  static constexpr DbStatus NoRow(int sqliteCode) { return DbStatus(Code::kNoRow, sqliteCode); }
  static constexpr DbStatus Failed(int sqliteCode) { return DbStatus(Code::kFailed, sqliteCode); }
  static constexpr DbStatus Refused() { return DbStatus(Code::kRefused, 0); }

  constexpr DbStatus() = default;

  constexpr bool ok() const { return m_Code == Code::kOk; }
  constexpr bool IsNoRow() const { return m_Code == Code::kNoRow; }
  constexpr bool IsFailed() const { return m_Code == Code::kFailed; }
  constexpr bool IsRefused() const { return m_Code == Code::kRefused; }
  constexpr Code code() const { return m_Code; }
  // SQLite's code of the latest prepare or step; what "(code %d)" prints.
  constexpr int SqliteCode() const { return m_SqliteCode; }
  // The outcome as a number (0 Ok, 1 NoRow, 2 Failed, 3 Refused), for the
  // trace lines that print it.
  constexpr int Number() const { return static_cast<int>(m_Code); }

  // Whether the outcome is `code`, whatever SQLite said.
  friend constexpr bool operator==(DbStatus status, Code code) { return status.m_Code == code; }

 private:
  constexpr DbStatus(Code code, int sqliteCode) : m_Code(code), m_SqliteCode(sqliteCode) {}

  Code m_Code = Code::kOk;
  int m_SqliteCode = 0;
};

}  // namespace quorvex
