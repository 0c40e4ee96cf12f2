// Authorization for Tolvern: the administrator rights the root tool and the
// uninstaller ask for, decided by polkit and carried between processes as a
// 32-byte token (the "external form").
//
// A valid authorization is a record in the root-only token store, named by
// the SHA-256 of its token. Processes that are not root reach polkit and the
// store through the set-user-ID helper "authorize"; root reads and writes the
// store directly.
#ifndef TOLVERN_PLATFORM_AUTHORIZATION_H_
#define TOLVERN_PLATFORM_AUTHORIZATION_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/types.h>

namespace tolvern {

using OSStatus = int32_t;
using AuthorizationFlags = uint32_t;

enum : OSStatus {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidTag = -60003,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInteractionNotAllowed = -60007,
  errAuthorizationInternal = -60008,
  errAuthorizationExternalizeNotAllowed = -60009,
  errAuthorizationInternalizeNotAllowed = -60010,
  errAuthorizationInvalidFlags = -60011,
  errAuthorizationToolExecuteFailure = -60031,
  errAuthorizationToolEnvironmentError = -60032,
  errAuthorizationBadAddress = -60033,
  /// Ours: the authorization was granted but could not be recorded, since
  /// the authorization store cannot be written (a full disk, say).
  errAuthorizationNotRecorded = -60100
};

enum : AuthorizationFlags {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1,
  kAuthorizationFlagExtendRights = 2,
  kAuthorizationFlagPartialRights = 4,
  kAuthorizationFlagDestroyRights = 8,
  kAuthorizationFlagPreAuthorize = 16
};

constexpr size_t kAuthorizationExternalFormLength = 32;

// The token itself: whoever holds these bytes holds the authorization, so
// they travel only on standard input or an inherited fd.
struct AuthorizationExternalForm {
  unsigned char bytes[kAuthorizationExternalFormLength];
};

struct AuthorizationItem {
  const char* name;
  size_t valueLength;
  void* value;
  uint32_t flags;
};

struct AuthorizationItemSet {
  uint32_t count;
  AuthorizationItem* items;
};

using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// Makes a new authorization. With rights and kAuthorizationFlagExtendRights
// it acts as AuthorizationCopyRights on the new reference; when that fails
// no reference is returned.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags,
                             AuthorizationRef* authorization);

// Releases the reference. With kAuthorizationFlagDestroyRights the record
// behind it is removed from the store as well, so copies of its external
// form stop working.
OSStatus AuthorizationFree(AuthorizationRef authorization,
                           AuthorizationFlags flags);

// Grants the rights when the reference holds a valid record. With
// kAuthorizationFlagExtendRights and kAuthorizationFlagInteractionAllowed a
// reference without one asks polkit (which may show a password dialog) and
// mints a record on success. authorizedRights may be null; when set it gets
// a copy of the granted rights, to be released with
// AuthorizationFreeItemSet.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization,
                                 const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);

// Copies the token of a reference that holds a record.
OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                       AuthorizationExternalForm* extForm);

// Makes a reference from a token. Succeeds only when the store holds a
// valid record for it: not expired, made in this boot, granted to the real
// user id of this process (getuid(), so a set-user-ID program checks its
// caller). Root reads the store itself; other processes ask the helper.
OSStatus AuthorizationCreateFromExternalForm(
    const AuthorizationExternalForm* extForm, AuthorizationRef* authorization);

// In a program started by AuthorizationExecuteWithPrivileges: takes the
// authorization its starter handed it on an inherited fd (a pipe on fd 3,
// read once and closed). flags must be kAuthorizationFlagDefaults.
OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef* authorization,
                                              AuthorizationFlags flags);

// Runs pathToTool as root with arguments (null-terminated, may be null),
// after checking the reference holds a valid record. When
// communicationsPipe is set it receives a stream connected to the
// program's standard input and output; without it the program shares this
// process's standard input and output. The program runs as root in every
// user and group id, with an environment holding only PATH, as a child of
// this process. Returns once the program has been started.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization,
                                            const char* pathToTool,
                                            AuthorizationFlags options,
                                            char* const* arguments,
                                            FILE** communicationsPipe);

// Releases a set returned by AuthorizationCopyRights.
void AuthorizationFreeItemSet(AuthorizationItemSet* set);

// The process id of the program the last successful
// AuthorizationExecuteWithPrivileges of this process started, or -1. Wait
// for exactly this child rather than for any child.
pid_t AuthorizationLastExecutedProcess();

// What the helper logged in this thread's last call of it that did not
// grant (its last message, without the log prefix), or an empty text: the
// helper's log goes to the caller here rather than to its terminal, so that
// a front-end says what happened in its own words.
const char* AuthorizationLastHelperMessage();

}  // namespace tolvern

#endif  // TOLVERN_PLATFORM_AUTHORIZATION_H_
