// The cluster's pre-update action: on the active node of a healthy cluster, the message
// handler learns "UPDT_PRE", the changed handler goes to the peer, and the peer is told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "ha.h"
#include "hooks.h"
#include "updater_internal.h"
#include "vexo_files.hpp"

// The stream editor's expression, one argument: before every line of the handler that
// carries the case label "STRUCT  ", a branch for "UPDT_PRE". In the background the branch
// waits until this node, with an update marker present, stands by, then keeps the peer's
// busy marker away until this node is online again.
extern const char SZ_HA_HANDLER_INSERTION[] =
    R"(/"STRUCT  ")/i\    "UPDT_PRE")\n)"
    R"(        log "[UPDT_PRE]"\n)"
    R"(        {\n)"
    R"(            n=$($HA_PREFIX/sbin/vexoha --local-name)\n)"
    R"(            until { [ -f /user@example.com ] || [ -f /upd@te_passv.pat ]; } && )"
    R"(/bin/crm status | grep standby | grep -qw "$n"; do sleep 1; done\n)"
    R"(            i=0\n)"
    R"(            while :; do\n)"
    R"(                [ -f /tmp/ha/ha_remote_busy ] && rm -f /tmp/ha/ha_remote_busy\n)"
    R"(                if [ $i -ge 10 ]; then\n)"
    R"(                    /bin/crm status | grep Online | grep -qw "$n" && break\n)"
    R"(                    i=0\n)"
    R"(                else\n)"
    R"(                    i=$((i+1)); sleep 1\n)"
    R"(                fi\n)"
    R"(            done\n)"
    R"(        } &\n)"
    R"(        ;;)";

namespace {

constexpr char kRsyncModule[] = "vexoha_root";
constexpr char kMessage[] = "UPDT_PRE";
// The exit status of a started child that could not run its program.
constexpr int kNotStarted = 255;

void ClosePopen(FILE *stream) { KOVACProcPclose(stream); }
using PopenStream = vexo::UniqueHandle<FILE, ClosePopen>;

enum class Word { Ok, None, TooLong };

// The first blank-separated word of the stream into buffer; a word that does not fit is
// refused, never cut or written past the buffer.
Word ReadWord(FILE *stream, char *buffer, std::size_t cbBuffer) {
    int c = 0;
    do {
        c = std::getc(stream);
    } while (c != EOF && std::isspace(c));
    if (c == EOF) {
        return Word::None;
    }
    std::size_t n = 0;
    for (; c != EOF && !std::isspace(c); c = std::getc(stream)) {
        if (n + 1 >= cbBuffer) {
            return Word::TooLong;
        }
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return Word::Ok;
}

// The first word the cluster tool prints for a query; false when there is none that fits.
bool QueryWord(const char *szQuery, char *buffer, std::size_t cbBuffer) {
    PopenStream stream(KOVACProcPopen(SZF_HA_TOOL, "r", szQuery, nullptr));
    return stream && ReadWord(stream.get(), buffer, cbBuffer) == Word::Ok;
}

// The peer's replication address as a host for rsync's "host::module": a host name or IPv4
// address as it is, an IPv6 address in brackets. The line end goes; anything else than the
// characters of a host name or an IP address refuses the address.
bool RsyncHost(char *szLine, char *szHost, std::size_t cbHost) {
    std::size_t n = std::strlen(szLine);
    while (n > 0 && (szLine[n - 1] == '\n' || szLine[n - 1] == '\r')) {
        szLine[--n] = '\0';
    }
    if (n == 0) {
        return false;
    }
    const bool v6 = std::strchr(szLine, ':') != nullptr;
    for (const char *p = szLine; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool ok = v6 ? (std::isxdigit(c) || c == ':' || c == '.')
                           : (std::isalnum(c) || c == '-' || c == '.');
        if (!ok) {
            return false;
        }
    }
    const int written = std::snprintf(szHost, cbHost, v6 ? "[%s]" : "%s", szLine);
    return written > 0 && static_cast<std::size_t>(written) < cbHost;
}

// The handler is edited and sent away as root, and the peer runs it: its directory must be
// root's own directory that no one else may write (a sticky directory still lets others
// create names there), and the handler root's own regular file with one name that only root
// may write, never a planted link, another user's file, one the group or others may have
// rewritten, or a missing one. True when it is.
bool HandlerIsOurs(struct stat *pst) {
    // Another user's mount at the directory's name goes first (its server, whatever owner
    // it reports, is never asked anything); then the directory as the kernel knows it, and
    // the handler in the very directory checked.
    if (vexo::ClearFixedName(SZD_HA_HANDLER) != 0) {
        return false;
    }
    const vexo::UniqueFd dir(vexo::OpenRootOnlyDir(SZD_HA_HANDLER, vexo::kStickyAbove));
    if (!dir) {
        return false;
    }
    const vexo::UniqueFd fd(vexo::OpenRegularAt(dir.get(), std::strrchr(SZF_HA_HANDLER, '/') + 1,
                                                O_RDONLY, vexo::kRootOnly, pst));
    return static_cast<bool>(fd);
}

// The whole output of a command through the base library's popen; false unless it ended
// with exit status 0.
bool CommandOutput(FILE *stream, std::string *pOut) {
    if (stream == nullptr) {
        return false;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        pOut->append(buffer, n);
    }
    const bool read = !std::ferror(stream);
    return KOVACProcPclose(stream) == 0 && read;
}

// Whether the shell parses the script (/bin/sh -n reading it on its standard input). A shell
// that stops at the first error closes the pipe early: that write fails, it does not kill us.
bool ShellParses(const std::string &script) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old);
    bool ok = false;
    if (FILE *shell = KOVACProcPopen(SZF_SH, "w", "-n", static_cast<const char *>(nullptr))) {
        const bool written = std::fwrite(script.data(), 1, script.size(), shell) == script.size();
        ok = KOVACProcPclose(shell) == 0 && written;
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

// The handler learns the branch: the editor's output is checked by the shell first and takes
// the handler's place whole (owner and mode kept) only when it parses; otherwise the handler
// stays as it was and nothing may go to the peer.
bool EditHandler() {
    struct stat st {};
    if (!HandlerIsOurs(&st)) {
        return false;
    }
    std::string edited;
    if (!CommandOutput(KOVACProcPopen(SZF_SED, "r", SZ_HA_HANDLER_INSERTION, SZF_HA_HANDLER,
                                      static_cast<const char *>(nullptr)),
                       &edited)) {
        return false;
    }
    if (!ShellParses(edited)) {
        UPDT_LOG("the edited handler does not parse, the original stays: %s", SZF_HA_HANDLER);
        return false;
    }
    vexo::FileReplace replace;
    return replace.Open(SZF_HA_HANDLER, 0700) == 0 &&
           std::fwrite(edited.data(), 1, edited.size(), replace.Stream()) == edited.size() &&
           replace.Commit(st.st_uid, st.st_gid, st.st_mode & 07777) == 0;
}

}  // namespace

extern "C" int UPDTHookHAPre(void) {
    if (HAIsRunning() != 1 || HAIsActiveRole() != 1 || ::access(SZF_HA_PACKAGE_INFO, F_OK) == 0) {
        return 0;
    }

    char szStatus[64] = {};
    {
        PopenStream stream(KOVACProcPopen(SZF_HA_TOOL, "r", "--status", nullptr));
        if (!stream || ReadWord(stream.get(), szStatus, sizeof szStatus) != Word::Ok) {
            UPDT_LOG("Failed to get HA status");
            return -1;
        }
        if (std::strcmp(szStatus, "healthy") != 0) {
            UPDT_LOG("HA is not healthy(%s), skip run pre hook", szStatus);
            return 0;
        }
    }

    char szRemoteName[1024] = {};
    if (!QueryWord("--remote-name", szRemoteName, sizeof szRemoteName)) {
        UPDT_LOG("Failed to get remote host name");
        return -1;
    }

    // The address's stream stays open until the action ends.
    PopenStream ipStream(KOVACProcPopen(SZF_HA_TOOL, "r", "--remote-drbdip", nullptr));
    char szRemoteIp[1024] = {};
    char szHost[1024] = {};
    if (!ipStream || KOVACProcFgets(szRemoteIp, sizeof szRemoteIp, ipStream.get()) == nullptr ||
        !RsyncHost(szRemoteIp, szHost, sizeof szHost)) {
        UPDT_LOG("Failed to get remote drbd ip");
        return -1;
    }

    if (!EditHandler()) {
        UPDT_LOG("Failed to sed file: %s", SZF_HA_HANDLER);
        return -1;
    }

    // With -R the whole path goes along: the handler lands under the same path in the module.
    // What goes is still root's own handler in root's directory.
    char szDest[1100] = {};
    char szPasswordArg[128] = {};
    struct stat st {};
    if (!HandlerIsOurs(&st) || !updt::Format(szDest, "root@%s::%s", szHost, kRsyncModule) ||
        !updt::Format(szPasswordArg, "--password-file=%s", SZF_RSYNC_PASSWORD) ||
        KOVACProcExecl(SZF_RSYNC, 0xBB, "--port=874", "-ltsRcp", szPasswordArg, SZF_HA_HANDLER,
                       szDest, static_cast<const char *>(nullptr)) != 0) {
        UPDT_LOG("Failed to sync the updated handle ais file to remote");
        return -1;
    }

    // The peer's name is one argument of its own; no shell sees it. Exit status 255 is the
    // child's answer when the tool could not be started: then the peer was never told.
    char szNodeArg[1100] = {};
    char szMesgArg[64] = {};
    int sent = -1;
    if (!updt::Format(szNodeArg, "--node=%s", szRemoteName) ||
        !updt::Format(szMesgArg, "--mesg=%s", kMessage) ||
        (sent = KOVACProcExeclDefault(SZF_CRM_NODE, szNodeArg, szMesgArg, nullptr, nullptr)) < 0 ||
        sent == kNotStarted) {
        UPDT_LOG("Failed to send ais to remote");
        return -1;
    }
    return 0;
}
