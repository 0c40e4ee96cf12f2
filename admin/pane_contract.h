// What TolvernTool requires of the front-end that plays the preference
// pane's part (tolvernctl on Linux). This header is the one place those
// requirements stand; the pane link, the installer and the front-end build
// on these names.
//
// 1. Starting the tool. The front-end starts TolvernTool as its own child
//    with one command option. For the commands that need authorization
//    (-w, -x, -k, -d, -S, -R) it first writes to the tool's standard input the
//    32-byte external form of an authorization that holds
//    kAdminRight or can obtain it without interaction. A front-end that
//    starts the tool with privileges (AuthorizationExecuteWithPrivileges)
//    may pass -s instead; the tool then takes the privileged reference.
//    For -x and -k the job's id follows as ASCII text up to the end of
//    input, not trimmed. The tool's exit status is the command's result.
//
// 2. The configuration server. Before starting the tool with -r or -w, the
//    front-end serves its configuration on the system bus under the
//    connection name kConnectionNameFormat formatted with its own process
//    id, or under the name it passes with -N (bus name: kPaneBusNamePrefix
//    followed by the escaped link name; object kPaneObjectPath, interface
//    kPaneInterface). It answers these messages synchronously:
//      readJobsFromDictArray   array of job dictionaries   -> nothing (-r)
//      jobHistoryDictArray     -> array of history entries, or none to
//                                 leave the stored history alone
//      historyExpireEnabled    -> boolean number, or none
//      historyExpireTime       -> number, or none
//      jobListVersion          -> number, or none
//      jobDictArray            -> array of job dictionaries; none makes -w fail
//    -w sends the last five in that order. Property lists travel as XML
//    text, none as the empty text.
//    Two more messages let -w store only what this front-end changed, so
//    that it never puts back what another writer stored meanwhile:
//      jobDictArrayAsRead      -> the job list as readJobsFromDictArray
//                                 delivered it, before this front-end's
//                                 edits; or none
//      jobHistoryDictArrayAsRead -> the history as read before the edits
//                                 that jobHistoryDictArray answers; or none
//    -w asks the first right after jobDictArray and the second right after
//    a jobHistoryDictArray that answered a history. One more, asked right
//    after jobListVersion, carries the product's settings:
//      productSettings         -> dictionary of the settings to store
//                                 (jobs/product_settings.h: "Notify on
//                                 failure", "Metrics file"), or none
//    -w stores each setting it gives, checked, and refuses an unknown one;
//    a front-end that does not know the message leaves them as stored. With an answer, -w
//    applies to the list as stored only what differs between the two forms
//    (jobs added, jobs removed, the keys changed in each job; history
//    entries added or removed); with none, or from a front-end that does not
//    know the message, it stores the answer of jobDictArray (and of
//    jobHistoryDictArray) whole. The whole exchange of -w, and each call of
//    it, must be answered within kPaneExchangeSeconds.
//
// 3. The bundle. The front-end's resources hold the service description
//    kServiceDescriptionResource of type "plist", which -S installs when no
//    description is installed. Its "ProgramArguments" array has at least one
//    element (the tool's path is written over the first); its "Disabled" key
//    is the service's on/off switch.
//
// 4. Notifications. The tool and the daemon post kPrefsUpdated,
//    kToolNeedsUIUpdate and kUIUpdateNeeded when stored state or the
//    daemon's state changes; the daemon obeys kStopDaemon and kDaemonHUP.
//    The first three are how the front-end learns of changes, the last two
//    how it reaches the running daemon.
#pragma once

namespace tolvern::pane {

inline constexpr char kAdminRight[] = "system.privilege.admin";
inline constexpr int kExternalFormLength = 32;

inline constexpr char kConnectionNameFormat[] = "Tolvern%d";
inline constexpr char kPaneBusNamePrefix[] = "com.orvane.Tolvern.Pane.";
inline constexpr char kPaneObjectPath[] = "/com/orvane/Tolvern/Pane";
inline constexpr char kPaneInterface[] = "com.orvane.Tolvern.Pane";

inline constexpr char kReadJobsFromDictArray[] = "readJobsFromDictArray";
inline constexpr char kJobHistoryDictArray[] = "jobHistoryDictArray";
inline constexpr char kHistoryExpireEnabled[] = "historyExpireEnabled";
inline constexpr char kHistoryExpireTime[] = "historyExpireTime";
inline constexpr char kJobListVersion[] = "jobListVersion";
inline constexpr char kJobDictArray[] = "jobDictArray";
inline constexpr char kJobDictArrayAsRead[] = "jobDictArrayAsRead";
inline constexpr char kJobHistoryDictArrayAsRead[] = "jobHistoryDictArrayAsRead";
inline constexpr char kProductSettings[] = "productSettings";
inline constexpr int kPaneExchangeSeconds = 15;

inline constexpr char kBundlePath[] = "/Library/PreferencePanes/Tolvern.prefPane";
inline constexpr char kServiceDescriptionResource[] = "com.orvane.tolvern.launchd";

inline constexpr char kPrefsUpdated[] = "ORVN Tolvern Prefs Upated";
inline constexpr char kToolNeedsUIUpdate[] = "ORVN Tool needs UI update";
inline constexpr char kUIUpdateNeeded[] = "ORVN UI Update needed";
inline constexpr char kStopDaemon[] = "ORVN Stop daemon";
inline constexpr char kDaemonHUP[] = "ORVN Tolvern daemon HUP";

}  // namespace tolvern::pane
