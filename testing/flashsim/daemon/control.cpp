/*
 * Splits one control line into words and dispatches on the first. Rule commands (fail, kill,
 * corrupt, result, lock, unlock, clear) and the clock and install_flag settings change the
 * FlashModel, and on success the whole line is journalled. mark only journals. request runs
 * through FlashModel::Request with wide set and puts its result and argument bytes into *reply. A
 * bad line fills *reply with an error line and returns -EINVAL without touching the model.
 */
#include "control.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "flashsim_abi.hpp"
#include "text.hpp"

namespace vexo::flashsim {

namespace {

using Fault = FlashModel::Fault;
using Op = FlashModel::Op;
using Corruption = FlashModel::Corruption;
using Result = FlashModel::Result;

}  // namespace

int RunControl(FlashModel &model, std::string_view line, std::string *reply) {
    auto w = Words(line);
    reply->clear();
    if (w.empty()) {
        return 0;
    }
    auto fail = [&](const std::string &why) {
        *reply = "error " + why + "\n";
        return -EINVAL;
    };
    auto device_ok = [&](std::string_view d) { return d == "*" || model.IsDevice(d); };
    uint64_t a = 0, b = 0, c = 0;
    int err = 0;
    if (w[0] == "mark") {
        // Journals from the word mark onward, so leading blanks are dropped; it returns before the
        // common Log at the end, so the line is journalled once.
        model.Log("control", line.substr(line.find("mark")), "0");
        return 0;
    }
    // "kill DEVICE OPERATION NTH SIGNAL [TIMES] [block=K|tear=STEP:N]": the rule of a "fail"
    // line whose operation signals its caller (KILL, TERM, INT, HUP, QUIT) instead of failing.
    int signal = 0;
    if (w[0] == "kill" && w.size() >= 5 && w.size() <= 7) {
        signal = ParseSignal(w[4]);
        if (signal == 0) {
            return fail("kill DEVICE OPERATION NTH KILL|TERM|INT|HUP|QUIT [TIMES] "
                        "[block=K|tear=STEP:N]");
        }
        // Rewritten in place into a fail line with errno 4, while the signal travels in the Fault;
        // the fail branch then checks the rest exactly as it checks a fail line.
        w[0] = "fail";
        w[4] = "4";  // EINTR: what a killed operation answers
    }
    if (w[0] == "fail" && w.size() >= 5 && w.size() <= 7) {
        Fault f{std::string(w[1]), Op::Request, 0, 0, 1, 0, 0, -1, signal};
        // An erase or a write may fail part of the way: at a block of the window.
        if (w.back().substr(0, 6) == "block=") {
            if (!ParseNumber(w.back().substr(6), &c) || c > INT64_MAX ||
                (w[2] != "erase" && w[2] != "write") ||
                (w[1] != "*" && !model.IsWindow(w[1]))) {
                return fail("block=K goes with an erase or a write on a window");
            }
            f.block = static_cast<int64_t>(c);
            w.pop_back();
        } else if (w.back().substr(0, 5) == "tear=") {
            // The FIS-entry request's rewrite of the directory's block stops inside its erase
            // or its program, after N bytes of the block.
            const std::string_view step = w.back().substr(5);
            const size_t colon = step.find(':');
            const std::string_view kind = step.substr(0, colon);
            // The operation word must be the FIS-entry request's number, not the word request;
            // e.g. tear=program:0x100 lets the rewrite program 0x100 bytes of the block.
            if (colon == std::string_view::npos || (kind != "erase" && kind != "program") ||
                !ParseNumber(step.substr(colon + 1), &f.tear_at) || !ParseNumber(w[2], &a) ||
                a != kFisEntry) {
                return fail("tear=erase:N|program:N goes with the FIS-entry request");
            }
            f.tear = kind == "erase" ? FlashModel::Tear::Erase : FlashModel::Tear::Program;
            w.pop_back();
        }
        if (!device_ok(w[1])) {
            return fail("unknown device");
        }
        if (w[2] == "read") {
            f.op = Op::Read;
        } else if (w[2] == "write") {
            f.op = Op::Write;
        } else if (w[2] == "erase") {
            f.op = Op::Erase;
        } else if (w[2] != "request" && !(ParseNumber(w[2], &a) && a != 0 && a <= UINT32_MAX)) {
            return fail("operation is read, write, erase, request or a request number");
        } else {
            f.request = static_cast<uint32_t>(a);
        }
        // NTH counts from 1: with NTH 3 and TIMES 2 the rule fires on the third and fourth
        // matching operation, and TIMES 0 keeps it firing from the third on.
        if (w.size() < 5 || w.size() > 6 || !ParseNumber(w[3], &f.nth) || f.nth == 0 ||
            !ParseErrno(w[4], &f.err) || (w.size() == 6 && !ParseNumber(w[5], &f.times))) {
            return fail("fail DEVICE OPERATION NTH ERRNO [TIMES] [block=K|tear=STEP:N]");
        }
        model.AddFault(f);
    } else if (w[0] == "corrupt" && (w.size() == 4 || w.size() == 5)) {
        // Offset and length are within the window; TIMES defaults to 0, which corrupts every read
        // that touches the range.
        if (!model.IsWindow(w[1]) || !ParseNumber(w[2], &a) || !ParseNumber(w[3], &b) ||
            b == 0 || (w.size() == 5 && !ParseNumber(w[4], &c))) {
            return fail("corrupt MTD OFFSET LENGTH [TIMES]");
        }
        model.AddCorruption(Corruption{std::string(w[1]), a, b, c, 0});
    } else if (w[0] == "result" && w.size() == 4) {
        if (!model.IsDevice(w[1]) || !ParseNumber(w[2], &a) || a > UINT32_MAX) {
            return fail("result DEVICE REQUEST VALUE|ERRNO");
        }
        Result r{false, 0};
        // A plain number up to INT32_MAX is tried first and becomes the answer value; only a word
        // that is not such a number is read as an errno, which then fails every later such
        // request.
        if (ParseNumber(w[3], &b) && b <= INT32_MAX) {
            r.value = static_cast<int64_t>(b);
        } else if (ParseErrno(w[3], &err)) {
            r = Result{true, err};
        } else {
            return fail("result DEVICE REQUEST VALUE|ERRNO");
        }
        model.SetResult(w[1], static_cast<uint32_t>(a), r);
    } else if (w[0] == "clock" && (w.size() == 4 || w.size() == 8)) {
        // When only seconds, minutes and hours are given, the date defaults to day 1, month 1,
        // year 0, weekday 0.
        uint8_t c7[kBiosClockSize] = {0, 0, 0, 1, 1, 0, 0};
        for (size_t i = 1; i < w.size(); ++i) {
            if (!ParseNumber(w[i], &a) || a > 255) {
                return fail("clock SECONDS MINUTES HOURS [DAY MONTH YEAR WEEKDAY]");
            }
            c7[i - 1] = static_cast<uint8_t>(a);
        }
        model.Board().SetClock(c7);
    } else if ((w[0] == "lock" || w[0] == "unlock") && w.size() == 2) {
        if (!model.LockWindow(w[1], w[0] == "lock")) {
            return fail("unknown window");
        }
    } else if (w[0] == "install_flag" && w.size() == 2 && ParseNumber(w[1], &a)) {
        model.SetInstallFlag(static_cast<int64_t>(a));
    } else if (w[0] == "clear" && w.size() == 1) {
        model.ClearRules();
    } else if (w[0] == "request" && (w.size() == 3 || w.size() == 4)) {
        // The full argument, without FUSE's limit to the encoded size: for requests whose
        // argument does not fit it (the unit layout's), forwarded by whoever caught them.
        if (!model.IsDevice(w[1]) || !ParseNumber(w[2], &a) || a > UINT32_MAX) {
            return fail("request DEVICE REQUEST [VALUE|HEXBYTES]");
        }
        uint32_t request = static_cast<uint32_t>(a);
        std::vector<uint8_t> arg;
        uint64_t value = 0;
        if (w.size() == 4) {
            std::string_view x = w[3];
            // The unit-format request takes its unit count as a number in value; every other
            // request takes its argument as hex byte pairs, e.g. 0a0b gives the bytes 0x0a and
            // 0x0b.
            if (request == kUnitFormat) {
                if (!ParseNumber(x, &value)) {
                    return fail("bad value");
                }
            } else {
                if (x.size() % 2 != 0) {
                    return fail("hex bytes come in pairs");
                }
                for (size_t i = 0; i < x.size(); i += 2) {
                    uint64_t byte;
                    if (!ParseNumber("0x" + std::string(x.substr(i, 2)), &byte)) {
                        return fail("bad hex bytes");
                    }
                    arg.push_back(static_cast<uint8_t>(byte));
                }
            }
        }
        // Fixed-size requests are padded or cut to their encoded size; the three unit requests
        // keep the bytes as given, however many there are.
        if (request != kUnitFormat && request != kUnitPartition && request != kUnitInfo) {
            arg.resize(RequestSize(request), 0);
        }
        int64_t r = model.Request(w[1], request, value, arg, true);
        if (r < 0) {
            *reply = "result -1 " + ErrnoName(static_cast<int>(-r)) + "\n";
            return 0;
        }
        *reply =
            "result " + std::to_string(r) + "\ndata " + HexBytes(arg.data(), arg.size()) + "\n";
        return 0;
    } else {
        return fail("unknown command '" + std::string(line) + "'");
    }
    model.Log("control", line, "0");
    return 0;
}

}  // namespace vexo::flashsim
