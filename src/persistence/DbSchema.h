// The tables and indexes this server keeps in its database file, and what it
// does to a file that lacks some of them. Nothing here takes the database
// lock: the caller holds it, or owns the connection alone (at its open).
#pragma once
#include <span>
#include <string>

struct sqlite3;

namespace quorvex {

// One table: its name and the statement that creates it.
struct TableDefinition {
  const char* name;
  const char* create;
};

// The six tables as this server creates them.
std::span<const TableDefinition> ServerTables();

// Adds the indexes the file lacks. They change no data, and a file where one
// cannot be made (a column missing, a read-only file) is used without it.
void CreateMissingIndexes(sqlite3* db);

// The columns of `table` as this server creates it that the file's table
// of that name lacks, comma-separated; empty when it has them all (or the
// file has no such table). The server's own columns are read from the
// definition made in a database in memory, so the list cannot drift from it.
std::string MissingColumns(sqlite3* db, const TableDefinition& table);

}  // namespace quorvex
