/* lwIP's operating-system layer on Windows' own primitives. Timed waits take a relative time in
 * milliseconds (SleepConditionVariableCS), so no clock choice can make them return early: winpthreads'
 * condition variables ignore a monotonic clock attribute and would compare a monotonic deadline with the
 * wall clock. This file includes no lwIP socket header, so windows.h may be used here. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <process.h>
#include <stdlib.h>

#include "lwip/opt.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

/* Provides the semaphores, mutexes, mailboxes, threads and clock that lwIP calls, built on
   critical sections and condition variables. Blocking waits go through timed_wait, which tests a
   condition under the object's lock; the other side changes the state under that lock and wakes
   the waiters. Two global locks, created once on first use, guard short protected sections and the
   stack's core, and recorded thread ids let the core check tell whether a caller may enter the
   stack. */
struct sys_sem {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE changed;
  unsigned count;
};

struct sys_mutex {
  CRITICAL_SECTION lock;
};

#define MBOX_SIZE 128
/* A ring buffer: `first` is the oldest item and `used` the number held, both guarded by `lock`.
   With first = 126 and used = 3 the items lie in slots 126, 127 and 0, and the next goes into slot
   1. */
struct sys_mbox {
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE not_empty;
  CONDITION_VARIABLE not_full;
  void *items[MBOX_SIZE];
  unsigned first, used;
};

/* Carries the function and its argument through the single pointer that a thread's start routine
   receives. */
struct sys_thread {
  lwip_thread_fn fn;
  void *arg;
};

static CRITICAL_SECTION protect_lock;
static CRITICAL_SECTION core_lock;
/* 0 stands for no owner, as Windows gives no thread the id 0. */
static DWORD core_owner;
static DWORD tcpip_thread_id;
static INIT_ONCE init_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK init_locks(PINIT_ONCE once, PVOID param, PVOID *context) {
  (void)once; (void)param; (void)context;
  InitializeCriticalSection(&protect_lock);
  InitializeCriticalSection(&core_lock);
  return TRUE;
}

/* Also called on the lock paths, so the global locks exist even if one is taken before sys_init.
   Threads racing here wait until the first has finished. */
static void ensure_init(void) { InitOnceExecuteOnce(&init_once, init_locks, NULL, NULL); }

void sys_init(void) { ensure_init(); }

/* The cast wraps to 0 after about 49.7 days, so times must be compared by their unsigned 32-bit
   difference. */
u32_t sys_now(void) { return (u32_t)GetTickCount64(); }
u32_t sys_jiffies(void) { return (u32_t)GetTickCount64(); }

/* Waits on `cv` until `ready(obj)` holds or `timeout` ms pass (0: no limit). Returns the milliseconds
 * waited, or SYS_ARCH_TIMEOUT. The lock is held on entry and on return. */
static u32_t timed_wait(CONDITION_VARIABLE *cv, CRITICAL_SECTION *lock, int (*ready)(void *), void *obj,
                        u32_t timeout) {
  ULONGLONG start = GetTickCount64();
  /* A wake-up proves nothing: it may be spurious, or another waiter may have taken the item first.
     The condition is tested before the time, so something that arrives right at the deadline still
     counts. */
  while (!ready(obj)) {
    DWORD wait = INFINITE;
    if (timeout != 0) {
      ULONGLONG spent = GetTickCount64() - start;
      /* This also keeps the subtraction below from wrapping. With a timeout of 100 and 30 spent,
         the next sleep is at most 70. */
      if (spent >= timeout) return SYS_ARCH_TIMEOUT;
      wait = (DWORD)(timeout - spent);
    }
    /* Releases the lock while asleep and takes it again before returning, also on a timeout; the
       result can be ignored because the loop tests both conditions again. */
    SleepConditionVariableCS(cv, lock, wait);
  }
  return (u32_t)(GetTickCount64() - start);
}

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  struct sys_sem *s = (struct sys_sem *)malloc(sizeof *s);
  if (s == NULL) return ERR_MEM;
  InitializeCriticalSection(&s->lock);
  InitializeConditionVariable(&s->changed);
  s->count = count;
  *sem = s;
  return ERR_OK;
}

static int sem_ready(void *obj) { return ((struct sys_sem *)obj)->count > 0; }

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  struct sys_sem *s = *sem;
  EnterCriticalSection(&s->lock);
  u32_t waited = timed_wait(&s->changed, &s->lock, sem_ready, s, timeout);
  /* After a timeout the count is 0, and decrementing it would wrap the unsigned value. */
  if (waited != SYS_ARCH_TIMEOUT) s->count--;
  LeaveCriticalSection(&s->lock);
  return waited;
}

void sys_sem_signal(sys_sem_t *sem) {
  struct sys_sem *s = *sem;
  EnterCriticalSection(&s->lock);
  /* A binary semaphore, as lwIP uses them. */
  s->count = 1;
  LeaveCriticalSection(&s->lock);
  /* All waiters wake, but the first to get the lock takes the count back to 0 and the others sleep
     again. Two signals before a wait release only one waiter. */
  WakeAllConditionVariable(&s->changed);
}

/* No thread may still be waiting on the semaphore or using it. The handle is cleared, so a second
   call does nothing. */
void sys_sem_free(sys_sem_t *sem) {
  if (sem == NULL || *sem == NULL) return;
  DeleteCriticalSection(&(*sem)->lock);
  free(*sem);
  *sem = NULL;
}

err_t sys_mutex_new(sys_mutex_t *mutex) {
  struct sys_mutex *m = (struct sys_mutex *)malloc(sizeof *m);
  if (m == NULL) return ERR_MEM;
  InitializeCriticalSection(&m->lock);
  *mutex = m;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t *mutex) { EnterCriticalSection(&(*mutex)->lock); }
void sys_mutex_unlock(sys_mutex_t *mutex) { LeaveCriticalSection(&(*mutex)->lock); }

void sys_mutex_free(sys_mutex_t *mutex) {
  if (mutex == NULL || *mutex == NULL) return;
  DeleteCriticalSection(&(*mutex)->lock);
  free(*mutex);
  *mutex = NULL;
}

err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  (void)size;
  /* The zeroed memory makes the ring start empty. The requested size is ignored: every mailbox
     holds MBOX_SIZE items. */
  struct sys_mbox *m = (struct sys_mbox *)calloc(1, sizeof *m);
  if (m == NULL) return ERR_MEM;
  InitializeCriticalSection(&m->lock);
  InitializeConditionVariable(&m->not_empty);
  InitializeConditionVariable(&m->not_full);
  *mbox = m;
  return ERR_OK;
}

void sys_mbox_free(sys_mbox_t *mbox) {
  if (mbox == NULL || *mbox == NULL) return;
  DeleteCriticalSection(&(*mbox)->lock);
  free(*mbox);
  *mbox = NULL;
}

/* The caller holds the lock and has made sure there is room; with 128 items the index would come
   round to `first` and overwrite the oldest. */
static void mbox_push(struct sys_mbox *m, void *msg) {
  m->items[(m->first + m->used) % MBOX_SIZE] = msg;
  m->used++;
  WakeAllConditionVariable(&m->not_empty);
}

static int mbox_has_room(void *obj) { return ((struct sys_mbox *)obj)->used < MBOX_SIZE; }
static int mbox_has_item(void *obj) { return ((struct sys_mbox *)obj)->used > 0; }

void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  struct sys_mbox *m = *mbox;
  EnterCriticalSection(&m->lock);
  /* Timeout 0 means no limit, so this returns only once there is room. */
  timed_wait(&m->not_full, &m->lock, mbox_has_room, m, 0);
  mbox_push(m, msg);
  LeaveCriticalSection(&m->lock);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  struct sys_mbox *m = *mbox;
  /* The answer for a full mailbox; unlike sys_mbox_post, this does not wait for room. */
  err_t result = ERR_MEM;
  EnterCriticalSection(&m->lock);
  if (mbox_has_room(m)) {
    mbox_push(m, msg);
    result = ERR_OK;
  }
  LeaveCriticalSection(&m->lock);
  return result;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

/* The caller holds the lock and has checked that an item exists, otherwise `used` would wrap below
   0. */
static void *mbox_pop(struct sys_mbox *m) {
  void *msg = m->items[m->first];
  m->first = (m->first + 1) % MBOX_SIZE;
  m->used--;
  WakeAllConditionVariable(&m->not_full);
  return msg;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  struct sys_mbox *m = *mbox;
  EnterCriticalSection(&m->lock);
  u32_t waited = timed_wait(&m->not_empty, &m->lock, mbox_has_item, m, timeout);
  if (waited != SYS_ARCH_TIMEOUT) {
    /* The item leaves the mailbox even if the caller passed no place to store it. */
    void *item = mbox_pop(m);
    if (msg != NULL) *msg = item;
  } else if (msg != NULL) {
    *msg = NULL;
  }
  LeaveCriticalSection(&m->lock);
  return waited;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  struct sys_mbox *m = *mbox;
  u32_t result = SYS_MBOX_EMPTY;
  EnterCriticalSection(&m->lock);
  if (m->used > 0) {
    void *item = mbox_pop(m);
    if (msg != NULL) *msg = item;
    result = 0;
  }
  LeaveCriticalSection(&m->lock);
  return result;
}

static unsigned __stdcall thread_main(void *arg) {
  struct sys_thread *t = (struct sys_thread *)arg;
  t->fn(t->arg);
  return 0;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn function, void *arg, int stacksize, int prio) {
  (void)name; (void)prio;
  struct sys_thread *t = (struct sys_thread *)malloc(sizeof *t);
  if (t == NULL) return NULL;
  t->fn = function;
  t->arg = arg;
  uintptr_t h = _beginthreadex(NULL, stacksize > 0 ? (unsigned)stacksize : 0, thread_main, t, 0, NULL);
  /* No thread started, so nothing else will read `t` and it is freed here. */
  if (h == 0) {
    free(t);
    return NULL;
  }
  /* Closing the handle does not end the thread; `t` itself serves as lwIP's thread handle. */
  CloseHandle((HANDLE)h);
  return t;
}

sys_prot_t sys_arch_protect(void) {
  ensure_init();
  EnterCriticalSection(&protect_lock); /* re-entrant on the same thread, as lwIP allows */
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  (void)pval;
  LeaveCriticalSection(&protect_lock);
}

void sys_lock_tcpip_core(void) {
  ensure_init();
  EnterCriticalSection(&core_lock);
  core_owner = GetCurrentThreadId();
}

void sys_unlock_tcpip_core(void) {
  /* Cleared while the lock is still held; done after leaving, it could erase the id of the next
     owner. */
  core_owner = 0;
  LeaveCriticalSection(&core_lock);
}

void sys_mark_tcpip_thread(void) { tcpip_thread_id = GetCurrentThreadId(); }

void sys_check_core_locking(void) {
  /* Calls into the stack must come from its own thread or hold the core lock. */
  if (tcpip_thread_id != 0) {
    /* The check starts once the stack's thread has marked itself; until then the id is 0 and calls
       pass unchecked. */
    DWORD self = GetCurrentThreadId();
    LWIP_ASSERT("Function called without core lock", self == tcpip_thread_id || self == core_owner);
  }
}
