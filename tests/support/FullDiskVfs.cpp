/*
 * Registers an SQLite VFS named "quorvex-full-disk", built over the "unix" VFS, as the default, so
 * connections opened after construction use it. Every call except xWrite is forwarded to the unix
 * layer. While the static s_Full flag is set, xWrite refuses with SQLITE_FULL and counts the
 * refusal. Open places the real file's structure directly after the layer's own in the block
 * SQLite allocates for each file, and each io method reaches that structure through Real.
 * Memory-mapped fetches are declined, so page writes cannot go around Write. The constructor
 * resets the shared state and registers; the destructor clears the flag and unregisters.
 */
#include "support/FullDiskVfs.h"

#include <stdexcept>

namespace quorvex::test {

// These are static because the C callbacks get no object pointer, only the file or VFS, so the
// state they read and update must be global.
std::atomic<bool> FullDiskVfs::s_Full{false};
std::atomic<int> FullDiskVfs::s_Refused{0};

namespace {

// Set by the constructor and shared by every callback, so only one layer can be active at a time.
sqlite3_vfs* g_Real = nullptr;

// The layer's file: the real file's structure follows it in the same block.
struct LayerFile {
  // `base` must come first so that the sqlite3_file* SQLite passes in can be cast to LayerFile*.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), p, n, o); }
// The flag is checked on each write, so Fill can switch it on and off between statements on a
// connection that is already open.
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  if (FullDiskVfs::s_Full) {
    ++FullDiskVfs::s_Refused;
    return SQLITE_FULL;
  }
  return Real(f)->pMethods->xWrite(Real(f), p, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int Characteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
// The shared-memory calls are forwarded as well, so WAL mode's shared-memory index works through
// the layer.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
// No memory mapping: every write then goes through Write.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// The methods are listed in sqlite3_io_methods' field order; version 3 makes SQLite use the xShm*
// entries and xFetch/xUnfetch.
const sqlite3_io_methods kMethods = {3,        Close,      Read,         Write,           Truncate,    Sync,
                                     FileSize, Lock,       Unlock,       CheckReserved,   FileControl, SectorSize,
                                     Characteristics, ShmMap, ShmLock,   ShmBarrier,      ShmUnmap,    Fetch,
                                     Unfetch};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* layer = reinterpret_cast<LayerFile*>(file);
  // `layer + 1` is the first byte after LayerFile, inside the szOsFile-sized block SQLite gave the
  // layer.
  layer->real = reinterpret_cast<sqlite3_file*>(layer + 1);
  // pMethods stays null unless the real open succeeds, so a failed open leaves SQLite nothing to
  // close through the layer.
  layer->base.pMethods = nullptr;
  const int rc = g_Real->xOpen(g_Real, name, layer->real, flags, outFlags);
  (void)vfs;
  // The layer's methods are installed only when the real file has methods to forward to.
  if (rc == SQLITE_OK && layer->real->pMethods != nullptr) layer->base.pMethods = &kMethods;
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) { return g_Real->xDelete(g_Real, name, syncDir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_Real->xAccess(g_Real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_Real->xFullPathname(g_Real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_Real->xDlOpen(g_Real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_Real->xDlError(g_Real, n, out); }
// Returns a function pointer, as sqlite3_vfs's xDlSym does, so the declarator wraps the whole
// signature.
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_Real->xDlSym(g_Real, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_Real->xDlClose(g_Real, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_Real->xRandomness(g_Real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_Real->xSleep(g_Real, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_Real->xCurrentTime(g_Real, out); }
int LastError(sqlite3_vfs*, int n, char* out) { return g_Real->xGetLastError(g_Real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_Real->xCurrentTimeInt64(g_Real, out); }

}  // namespace

FullDiskVfs::FullDiskVfs() {
  g_Real = sqlite3_vfs_find("unix");
  if (g_Real == nullptr) throw std::runtime_error("no unix file layer in this SQLite");
  s_Full = false;
  s_Refused = 0;
  // Version 2 makes SQLite call xCurrentTimeInt64; the system-call hooks of version 3 are not
  // provided.
  m_Vfs.iVersion = 2;
  // SQLite allocates this many bytes for each open file: the layer's header plus the real file's
  // structure.
  m_Vfs.szOsFile = static_cast<int>(sizeof(LayerFile)) + g_Real->szOsFile;
  m_Vfs.mxPathname = g_Real->mxPathname;
  m_Vfs.zName = "quorvex-full-disk";
  m_Vfs.xOpen = Open;
  m_Vfs.xDelete = Delete;
  m_Vfs.xAccess = Access;
  m_Vfs.xFullPathname = FullPathname;
  m_Vfs.xDlOpen = DlOpen;
  m_Vfs.xDlError = DlError;
  m_Vfs.xDlSym = DlSym;
  m_Vfs.xDlClose = DlClose;
  m_Vfs.xRandomness = Randomness;
  m_Vfs.xSleep = Sleep;
  m_Vfs.xCurrentTime = CurrentTime;
  m_Vfs.xGetLastError = LastError;
  m_Vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  // Connections opened earlier keep the VFS they opened with.
  sqlite3_vfs_register(&m_Vfs, 1);  // the default for every connection opened from now on
}

FullDiskVfs::~FullDiskVfs() {
  // The flag is cleared first, so no write is refused after the layer has gone.
  s_Full = false;
  sqlite3_vfs_unregister(&m_Vfs);
}

}  // namespace quorvex::test
