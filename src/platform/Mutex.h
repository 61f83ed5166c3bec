// Locks the compiler checks: std::mutex, std::recursive_mutex and
// std::shared_mutex wrapped as capabilities (platform/ThreadAnnotations.h),
// and the scoped holders that take them. Fields a lock guards say so with
// GUARDED_BY, functions that need it held with REQUIRES; the clang builds
// turn a breach into a compile error.
//
// A scoped holder takes the lock in its constructor and gives it back in
// its destructor. MutexLock also lends its std::unique_lock (Native()) to a
// std::condition_variable, which gives the lock back while it waits and
// holds it again when it returns, so the analysis' view stays true.
#pragma once
#include <mutex>
#include <shared_mutex>

#include "platform/ThreadAnnotations.h"

namespace quorvex {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_Native.lock(); }
  void Unlock() RELEASE() { m_Native.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_Native.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see
  // it taken (a callback run under a lock its caller took).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex m_Native;
};

// A lock the same thread may take again while it holds it. Clang's analysis
// does not model re-entry: a function that takes it while its caller holds
// it is not annotated REQUIRES/EXCLUDES for it.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() ACQUIRE() { m_Native.lock(); }
  void Unlock() RELEASE() { m_Native.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_Native.try_lock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex m_Native;
};

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { m_Native.lock(); }
  void Unlock() RELEASE() { m_Native.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_Native.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_Native.unlock_shared(); }

 private:
  std::shared_mutex m_Native;
};

// Holds a Mutex for its scope. Unlock()/Lock() give it back and take it
// again inside the scope (the destructor releases only what is held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : m_Lock(mu.m_Native) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { m_Lock.unlock(); }
  void Lock() ACQUIRE() { m_Lock.lock(); }
  // For std::condition_variable::wait: the wait releases and retakes it.
  std::unique_lock<std::mutex>& Native() { return m_Lock; }

 private:
  std::unique_lock<std::mutex> m_Lock;
};

// Tag for a holder that takes over a lock already taken (TryLock).
struct AdoptLock {};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY RecursiveLock {
 public:
  explicit RecursiveLock(RecursiveMutex& mu) ACQUIRE(mu) : m_Mu(mu) { m_Mu.Lock(); }
  RecursiveLock(RecursiveMutex& mu, AdoptLock) REQUIRES(mu) : m_Mu(mu) {}
  ~RecursiveLock() RELEASE() { m_Mu.Unlock(); }
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

 private:
  RecursiveMutex& m_Mu;
};

// Holds a SharedMutex shared (ReaderLock) or exclusively (WriterLock).
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : m_Mu(mu) { m_Mu.LockShared(); }
  ~ReaderLock() RELEASE() { m_Mu.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_Mu;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : m_Mu(mu) { m_Mu.Lock(); }
  ~WriterLock() RELEASE() { m_Mu.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_Mu;
};

}  // namespace quorvex
