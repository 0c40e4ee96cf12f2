// Authorization Services over polkit and the root-only token store.
//
// A reference holds at most one token. Root reads and writes the store
// directly; every other process goes through the set-user-ID helper, which
// gets tokens only on descriptors (never arguments or environment).
#include "platform/authorization.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorize_helper.h"
#include "platform/fd_io.h"
#include "platform/paths.h"
#include "platform/token_store.h"
#include "platform/unique_fd.h"

// POSIX leaves this declaration to the program. The helper is started with the caller's
// environment.
extern char** environ;

namespace tolvern {

// The token is absent until rights are obtained or the reference is built from a token received
// elsewhere. The caller owns the reference until AuthorizationFree.
struct AuthorizationOpaqueRef {
  std::optional<AuthToken> token;
};

namespace {

// Both AuthorizationCreate and AuthorizationCopyRights refuse a call with a bit outside this mask.
constexpr AuthorizationFlags kKnownFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;

// Rights a valid record grants: all of them mean "an administrator".
bool isAdministratorRight(const char* name) {
  if (!name) return false;
  for (const char* known : {"system.privilege.admin", "com.orvane.tolvern.toolrun",
                            kPolkitAdminAction})
    if (strcmp(name, known) == 0) return true;
  return false;
}

// A set-user-ID process started by an ordinary user has effective user 0 but keeps that user's
// real ID. It is not root here, so it has to ask through the helper for a new token.
bool realRoot() { return getuid() == 0 && geteuid() == 0; }

std::string helperPath() { return systemPath(kAuthorizeHelperPath); }

// Moves `fd` above the descriptors a child is given, close-on-exec.
UniqueFd lifted(UniqueFd fd) {
  // If a source had one of the low numbers itself, say 1 because the program was started without
  // standard output, an earlier dup2 in the child could overwrite it. The parameter is taken by
  // value, so the original descriptor closes on return; a failed fcntl gives an invalid one.
  if (!fd) return fd;
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
}

// Makes a connected pair that carries data both ways, which lets one descriptor serve as the
// child's input and output. False if either end could not be made or lifted.
bool socketPair(UniqueFd* ours, UniqueFd* theirs) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  *ours = lifted(UniqueFd(ends[0]));
  *theirs = lifted(UniqueFd(ends[1]));
  return ours->valid() && theirs->valid();
}

// Returns the exit code, or -1 when the child was killed by a signal or cannot be waited for. A
// signal that merely interrupts the wait starts it again.
int waitForExit(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child's descriptors: (our fd, the number it gets in the child).
using FdMap = std::vector<std::pair<int, int>>;

// Starts the helper with `args` after its own path and returns its process ID, or -1. The caller
// has to wait for that process.
pid_t spawnHelper(const std::vector<std::string>& args, const FdMap& fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps the mapped numbers while the lifted
  // originals close at the exec.
  for (auto [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  std::string path = helperPath();
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

// One per thread, so a helper run on another thread does not replace the message this thread is
// about to read.
thread_local std::string lastHelperMessage;

// The last line of the helper's log, without its date and process prefix
// ("2024-01-02 03:04:05.678 authorize[12:12] ").
std::string lastLogMessage(const std::string& log) {
  // Trailing newlines go first, otherwise the last line would be empty. When nothing is found,
  // npos + 1 wraps to 0: an empty log stays empty and a log of one line is kept whole.
  std::string line = log.substr(0, log.find_last_not_of('\n') + 1);
  line = line.substr(line.rfind('\n') + 1);
  size_t bracket = line.find("] ");
  // The date and time take 23 characters, with '-' at index 4 and a space at index 10. The length
  // test comes first so that those indexes exist; a line of another shape is returned unchanged.
  if (line.size() > 24 && line[4] == '-' && line[10] == ' ' && bracket != std::string::npos)
    line = line.substr(bracket + 2);
  return line;
}

// Runs the helper with `token` on its standard input (when given), keeping
// up to 32 bytes of its standard output in `out`. Its log (standard error)
// is kept for AuthorizationLastHelperMessage.
int runHelper(const std::vector<std::string>& args, const AuthToken* token,
              AuthToken* out = nullptr) {
  // Cleared at the start, so that after a success or an early failure no message from a previous
  // run remains.
  lastHelperMessage.clear();
  UniqueFd ours, theirs;
  if (!socketPair(&ours, &theirs)) return kHelperFailed;
  int logEnds[2];
  if (pipe2(logEnds, O_CLOEXEC) != 0) return kHelperFailed;
  UniqueFd logRead = lifted(UniqueFd(logEnds[0])), logWrite = lifted(UniqueFd(logEnds[1]));
  if (!logRead || !logWrite) return kHelperFailed;
  // Standard input and output are the same socket: the token goes in and a new one comes back over
  // a single pair.
  pid_t pid = spawnHelper(args, {{theirs.get(), STDIN_FILENO},
                                 {theirs.get(), STDOUT_FILENO},
                                 {logWrite.get(), STDERR_FILENO}});
  // The child's ends must be closed here. With our copies open, the reads below would not see end
  // of file when the helper exits.
  theirs.reset();
  logWrite.reset();
  if (pid < 0) return kHelperFailed;
  bool sent = !token || sendAll(ours.get(), token->data(), token->size());
  // Ends the helper's input while leaving our side open to read its answer.
  shutdown(ours.get(), SHUT_WR);
  size_t got = out ? readUpTo(ours.get(), out->data(), out->size()) : 0;
  // A line or two; the pipe holds far more, so the helper never waits on it.
  int status = waitForExit(pid);
  std::string log;
  char buffer[4096];
  ssize_t n;
  while ((n = read(logRead.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) log.append(buffer, static_cast<size_t>(n));
  if (status != kHelperGranted) lastHelperMessage = lastLogMessage(log);
  if (!sent || status < 0) return kHelperFailed;
  // A grant counts only with a complete token; a short one is treated as a failure of the helper.
  if (out && status == kHelperGranted && got != out->size()) return kHelperFailed;
  return status;
}

// With effective user 0 the store is read directly, on behalf of the real user. Others ask the
// helper, where every answer but a grant becomes kUnknown, so kStoreUnavailable can come only from
// the direct path.
TokenVerdict verifyToken(const AuthToken& token) {
  if (geteuid() == 0) return TokenStore().verify(token, getuid());
  return runHelper({"verify"}, &token) == kHelperGranted ? TokenVerdict::kValid
                                                         : TokenVerdict::kUnknown;
}

// Only an unavailable store is reported as an internal error. The default turns every other
// verdict, including one added later, into a denial.
OSStatus statusForVerdict(TokenVerdict verdict) {
  switch (verdict) {
    case TokenVerdict::kValid: return errAuthorizationSuccess;
    case TokenVerdict::kStoreUnavailable: return errAuthorizationInternal;
    default: return errAuthorizationDenied;
  }
}

// Obtains a new token: root records one itself, anyone else asks polkit
// through the helper.
OSStatus obtainToken(bool interactive, std::optional<AuthToken>* token) {
  // Root is never asked anything, so `interactive` has no effect on this branch.
  if (realRoot()) {
    std::string error;
    *token = TokenStore().mint(freshRecord(0, getpid()), &error);
    return *token ? errAuthorizationSuccess : errAuthorizationNotRecorded;
  }
  AuthToken granted;
  std::vector<std::string> args = {"grant"};
  if (interactive) args.push_back("--interactive");
  // *token is set only on a grant; on each other answer the caller's token stays as it was.
  switch (runHelper(args, nullptr, &granted)) {
    case kHelperGranted: *token = granted; return errAuthorizationSuccess;
    case kHelperDenied: return errAuthorizationDenied;
    case kHelperCanceled: return errAuthorizationCanceled;
    // Interaction not allowed, or allowed but nothing could ask: either
    // way no password could be typed.
    case kHelperInteractionNeeded:
    case kHelperNoAgent: return errAuthorizationInteractionNotAllowed;
    case kHelperNotRecorded: return errAuthorizationNotRecorded;
    default: return errAuthorizationInternal;
  }
}

// Sets handed out by AuthorizationCopyRights, with the storage behind them.
struct OwnedItemSet {
  AuthorizationItemSet set{};
  std::vector<AuthorizationItem> items;
  std::vector<std::unique_ptr<char[]>> storage;
};

// Guards ownedSets(), which must be touched only while this lock is held.
std::mutex& ownedSetsLock() {
  static std::mutex lock;
  return lock;
}
// Maps each set handed out to its owner. The caller has only the plain pointer, and this is how
// AuthorizationFreeItemSet finds the memory behind it.
std::map<AuthorizationItemSet*, std::unique_ptr<OwnedItemSet>>& ownedSets() {
  static std::map<AuthorizationItemSet*, std::unique_ptr<OwnedItemSet>> sets;
  return sets;
}

// Copies into memory that lives as long as `owner`. Names get a closing zero; values are raw bytes
// with a length and do not.
char* copyBytes(OwnedItemSet& owner, const void* data, size_t length, bool terminate) {
  owner.storage.push_back(std::make_unique<char[]>(length + (terminate ? 1 : 0)));
  char* copy = owner.storage.back().get();
  if (length) memcpy(copy, data, length);
  if (terminate) copy[length] = '\0';
  return copy;
}

// Makes a deep copy, so the result does not depend on the caller's rights array.
AuthorizationItemSet* copyItemSet(const std::vector<const AuthorizationItem*>& items) {
  auto owner = std::make_unique<OwnedItemSet>();
  for (const AuthorizationItem* item : items) {
    AuthorizationItem copy = *item;
    copy.name = copyBytes(*owner, item->name, strlen(item->name), true);
    copy.value = item->value && item->valueLength
                     ? copyBytes(*owner, item->value, item->valueLength, false)
                     : nullptr;
    // Keeps pointer and length in agreement: an item with a null value and length 5 is copied with
    // length 0.
    if (!copy.value) copy.valueLength = 0;
    owner->items.push_back(copy);
  }
  owner->set.count = uint32_t(owner->items.size());
  // Taken after the last push_back, since growth of the vector moves its elements.
  owner->set.items = owner->items.empty() ? nullptr : owner->items.data();
  // Moving the unique_ptr into the map does not move the object itself, so this address stays
  // valid.
  AuthorizationItemSet* result = &owner->set;
  std::lock_guard<std::mutex> guard(ownedSetsLock());
  ownedSets()[result] = std::move(owner);
  return result;
}

// Stays -1 until AuthorizationExecuteWithPrivileges has started a tool.
pid_t& lastExecutedProcess() {
  static pid_t pid = -1;
  return pid;
}

}  // namespace

// Without rights this gives an empty reference and asks nobody. With rights they must all be
// settled by AuthorizationCopyRights first, and on failure the reference is dropped and the caller
// gets null.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;
  auto ref = std::make_unique<AuthorizationOpaqueRef>();
  if (rights && rights->count > 0) {
    OSStatus status = AuthorizationCopyRights(ref.get(), rights, environment, flags, nullptr);
    if (status != errAuthorizationSuccess) {
      if (authorization) *authorization = nullptr;
      return status;
    }
  }
  if (authorization) {
    *authorization = ref.release();
  } else {
    // The caller wanted only the answer. Default flags free the reference but leave the new token
    // in the store.
    AuthorizationFree(ref.release(), kAuthorizationFlagDefaults);
  }
  return errAuthorizationSuccess;
}

// The reference is gone after this call even when the revocation fails, so it must not be used
// again. Without kAuthorizationFlagDestroyRights the token's record stays in the store, and copies
// of the token made through the external form keep working.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  if (!authorization) return errAuthorizationInvalidRef;
  std::unique_ptr<AuthorizationOpaqueRef> ref(authorization);
  if (!(flags & kAuthorizationFlagDestroyRights) || !ref->token) return errAuthorizationSuccess;
  if (geteuid() == 0) {
    std::string error;
    return TokenStore().revoke(*ref->token, getuid(), &error) ? errAuthorizationSuccess
                                                              : errAuthorizationInternal;
  }
  return runHelper({"revoke"}, &*ref->token) == kHelperGranted ? errAuthorizationSuccess
                                                               : errAuthorizationInternal;
}

// Works in two stages: first the names are sorted out, then one valid token is required for all
// that remain. No token is asked for until the whole list has passed.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization,
                                 const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
  if (authorizedRights) *authorizedRights = nullptr;
  if (!authorization) return errAuthorizationInvalidRef;
  if (!rights || (rights->count > 0 && !rights->items)) return errAuthorizationInvalidSet;
  if (flags & ~kKnownFlags) return errAuthorizationInvalidFlags;

  std::vector<const AuthorizationItem*> granted;
  for (uint32_t i = 0; i < rights->count; ++i) {
    const AuthorizationItem& item = rights->items[i];
    if (!item.name) return errAuthorizationInvalidSet;
    // One unknown right refuses the request unless partial rights are allowed, when it is left
    // out. For "system.privilege.admin" and "x" the result then holds one item; for "x" alone the
    // call succeeds with an empty set and needs no token.
    if (isAdministratorRight(item.name))
      granted.push_back(&item);
    else if (!(flags & kAuthorizationFlagPartialRights))
      return errAuthorizationDenied;
  }

  if (!granted.empty()) {
    // A token that still verifies is reused, so the person is not asked again.
    bool valid = authorization->token && verifyToken(*authorization->token) == TokenVerdict::kValid;
    if (!valid) {
      // Without this flag the call only tests what the reference already has. Whether a person may
      // be asked is a separate flag, passed on as `interactive`.
      if (!(flags & kAuthorizationFlagExtendRights)) return errAuthorizationDenied;
      std::optional<AuthToken> fresh;
      OSStatus status =
          obtainToken((flags & kAuthorizationFlagInteractionAllowed) != 0, &fresh);
      if (status != errAuthorizationSuccess) return status;
      authorization->token = fresh;
    }
  }
  if (authorizedRights) *authorizedRights = copyItemSet(granted);
  return errAuthorizationSuccess;
}

// The external form is the token itself, so another process that receives these bytes can build
// its own reference from them. A reference that never obtained a right has nothing to export.
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm* extForm) {
  if (!authorization) return errAuthorizationInvalidRef;
  if (!extForm) return errAuthorizationInvalidPointer;
  if (!authorization->token) return errAuthorizationExternalizeNotAllowed;
  memcpy(extForm->bytes, authorization->token->data(), kAuthorizationExternalFormLength);
  return errAuthorizationSuccess;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* extForm,
                                             AuthorizationRef* authorization) {
  if (!authorization) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if (!extForm) return errAuthorizationInvalidPointer;
  // The bytes come from the caller and may be anything. No reference is made until the store has
  // confirmed them, and the output stays null on failure.
  AuthToken token = AuthToken::fromBytes(extForm->bytes);
  OSStatus status = statusForVerdict(verifyToken(token));
  if (status != errAuthorizationSuccess) return status;
  auto ref = std::make_unique<AuthorizationOpaqueRef>();
  ref->token = token;
  *authorization = ref.release();
  return errAuthorizationSuccess;
}

// Used inside a tool started through AuthorizationExecuteWithPrivileges, to turn the token left on
// a fixed descriptor back into a reference.
OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef* authorization,
                                              AuthorizationFlags flags) {
  if (!authorization) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if (flags != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
  // The helper leaves the token in a pipe on this descriptor before the
  // exec; anything else there is not ours to read.
  struct stat st;
  if (fstat(kPrivilegedTokenFd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return errAuthorizationInvalidRef;
  // A zero timeout makes an empty pipe fail at once instead of blocking the tool.
  struct pollfd ready = {kPrivilegedTokenFd, POLLIN, 0};
  AuthToken token;
  bool got = poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) &&
             readUpTo(kPrivilegedTokenFd, token.data(), token.size()) == token.size();
  // Closed whether or not the read worked, so the token is not passed on to the tool's own
  // children and a later call does not find it here.
  close(kPrivilegedTokenFd);
  if (!got) return errAuthorizationInvalidRef;
  OSStatus status = statusForVerdict(verifyToken(token));
  if (status != errAuthorizationSuccess) return status;
  auto ref = std::make_unique<AuthorizationOpaqueRef>();
  ref->token = token;
  *authorization = ref.release();
  return errAuthorizationSuccess;
}

// Hands the tool and its arguments to the helper, sends the token over a socket and waits for word
// on the status pipe. One byte there is the reason for a failure; end of file without a byte means
// the tool was started.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization,
                                            const char* pathToTool, AuthorizationFlags options,
                                            char* const* arguments, FILE** communicationsPipe) {
  if (communicationsPipe) *communicationsPipe = nullptr;
  if (!authorization) return errAuthorizationInvalidRef;
  if (!pathToTool) return errAuthorizationInvalidPointer;
  if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
  if (pathToTool[0] != '/') return errAuthorizationToolExecuteFailure;
  if (!authorization->token) return errAuthorizationDenied;

  UniqueFd tokenOurs, tokenTheirs, commOurs, commTheirs;
  int statusEnds[2];
  if (!socketPair(&tokenOurs, &tokenTheirs) || pipe2(statusEnds, O_CLOEXEC) != 0)
    return errAuthorizationInternal;
  UniqueFd statusRead = lifted(UniqueFd(statusEnds[0]));
  UniqueFd statusWrite = lifted(UniqueFd(statusEnds[1]));
  FdMap fds = {{tokenTheirs.get(), kPrivilegedTokenFd}, {statusWrite.get(), kExecuteStatusFd}};
  // The tool's input and output share one socket, so the caller can read and write through a
  // single stream. Without communicationsPipe the tool keeps this process's own standard input and
  // output.
  if (communicationsPipe) {
    if (!socketPair(&commOurs, &commTheirs)) return errAuthorizationInternal;
    fds.push_back({commTheirs.get(), STDIN_FILENO});
    fds.push_back({commTheirs.get(), STDOUT_FILENO});
  }
  std::vector<std::string> args = {"execute", pathToTool};
  for (char* const* a = arguments; a && *a; ++a) args.push_back(*a);

  pid_t pid = spawnHelper(args, fds);
  tokenTheirs.reset();
  // If this copy stayed open, the status read below would never reach end of file for a tool that
  // started.
  statusWrite.reset();
  commTheirs.reset();
  if (pid < 0) return errAuthorizationToolExecuteFailure;
  bool sent = sendAll(tokenOurs.get(), authorization->token->data(), kAuthorizationExternalFormLength);
  tokenOurs.reset();
  char reason = 0;
  // After a failure the helper is waited for here, so it leaves no zombie. When the token could
  // not be sent, `reason` is still 0 and the result is errAuthorizationToolExecuteFailure.
  if (!sent || readUpTo(statusRead.get(), &reason, 1) == 1) {
    waitForExit(pid);
    return reason == kExecuteRefused ? errAuthorizationDenied
           : reason == kExecuteFailed ? errAuthorizationToolEnvironmentError
                                      : errAuthorizationToolExecuteFailure;
  }
  // A started tool is not waited for. The caller gets its process ID from
  // AuthorizationLastExecutedProcess and can wait for it.
  lastExecutedProcess() = pid;
  if (communicationsPipe) {
    FILE* stream = fdopen(commOurs.get(), "r+");
    if (!stream) return errAuthorizationInternal;
    // The stream now owns the descriptor and closes it in fclose, so UniqueFd must let go of it.
    commOurs.release();
    *communicationsPipe = stream;
  }
  return errAuthorizationSuccess;
}

pid_t AuthorizationLastExecutedProcess() { return lastExecutedProcess(); }

// Frees the set with all its names and values. A pointer that is not in the map, such as one
// already freed, is ignored.
void AuthorizationFreeItemSet(AuthorizationItemSet* set) {
  if (!set) return;
  std::lock_guard<std::mutex> guard(ownedSetsLock());
  ownedSets().erase(set);
}

// Never null: the text is empty when this thread's last run of the helper was granted. The pointer
// holds only until this thread runs the helper again, so copy the text to keep it.
const char* AuthorizationLastHelperMessage() { return lastHelperMessage.c_str(); }

}  // namespace tolvern
