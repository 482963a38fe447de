#include "peer.h"

#include "expect.h"

#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wt {
namespace {

std::string g_dir;
// Shared by the requests to all ports and incremented without a lock, so requests must come from
// one thread at a time.
unsigned g_sequence = 0;
const DWORD kPeerWaitMs = 10000;

// "port-" in front: to Windows, com5.rx would name the device COM5.
std::string peer_file(const char *port, const char *suffix) { return g_dir + "\\port-" + port + suffix; }

bool read_whole_file(const std::string &path, std::string *out) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    out->clear();
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) out->append(chunk, got);
    CloseHandle(f);
    return true;
}

// Sends one request and returns the peer's answer after "<seq> ".
bool peer_request(const char *port, const std::string &text, std::string *answer) {
    unsigned seq = ++g_sequence;
    char head[32];
    // The space belongs to the match: the head "1 " cannot be taken for the start of an answer to
    // request 12.
    std::snprintf(head, sizeof head, "%u ", seq);
    std::string request = head + text + "\n";
    std::string tmp = peer_file(port, ".req.new"), req = peer_file(port, ".req"), resp = peer_file(port, ".resp");
    HANDLE f = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, request.data(), DWORD(request.size()), &written, nullptr) &&
              written == request.size();
    // The handle shares nothing, so the rename below would fail while it is still open.
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    // The rename makes the request appear whole.
    if (!ok || !MoveFileExA(tmp.c_str(), req.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        fail("cannot write the peer request %s: last-error %lu", req.c_str(), GetLastError());
        return false;
    }
    // The unsigned difference of tick counts stays right when the counter wraps to 0.
    DWORD start = GetTickCount();
    std::string reply;
    while (GetTickCount() - start < kPeerWaitMs) {
        // A missing file or a leftover answer to an earlier request does not match and is simply
        // polled again.
        if (read_whole_file(resp, &reply) && reply.compare(0, std::strlen(head), head) == 0) {
            DeleteFileA(resp.c_str());
            while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
            *answer = reply.substr(std::strlen(head));
            // The "ok" stays in the answer: "7 ok queued=12\n" becomes "ok queued=12", which
            // leaves the space that field() looks for before the first key.
            if (answer->compare(0, 2, "ok") != 0) {
                fail("peer %s answered \"%s\" to \"%s\"", port, answer->c_str(), text.c_str());
                return false;
            }
            return true;
        }
        Sleep(5);
    }
    fail("no answer from the peer of %s to \"%s\" within %lu ms", port, text.c_str(), kPeerWaitMs);
    return false;
}

// Returns the value after " key=", or an empty string when the key is absent. In "ok baud=9600
// bits=8" the key baud is found at 2, its value starts at 8 and ends before the space at 12. For
// the last value find gives npos, and substr stops at the end of the text.
std::string field(const std::string &text, const char *key) {
    std::string k = std::string(" ") + key + "=";
    size_t at = text.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    return text.substr(at, text.find(' ', at) - at);
}

// Counts both kinds of pipe, so that with the process id no two share a name.
unsigned g_pipe_number = 0;

} // namespace

std::string setup_of(const LineSettings &line) {
    std::string flow;
    for (auto [on, name] : {std::pair{line.crtscts, "crtscts"}, {line.ixon, "ixon"}, {line.ixoff, "ixoff"}})
        if (on) flow += (flow.empty() ? "" : "+") + std::string(name);
    return std::to_string(line.baud) + "," + std::to_string(line.bits) + "," + line.parity + "," +
           std::to_string(line.stop) + "," + (flow.empty() ? "none" : flow);
}

void set_peer_dir(const std::string &windows_dir) { g_dir = windows_dir; }

// Hex keeps line feeds and NULs out of the one-line request: "A\n" goes as "send 410a". The loop
// variable is unsigned because a negative char would print as more than two digits.
bool peer_send(const char *port, const std::string &bytes) {
    std::string text = "send ";
    char hex[3];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        text += hex;
    }
    std::string answer;
    return peer_request(port, text, &answer);
}

bool peer_line_settings(const char *port, LineSettings *out) {
    std::string answer;
    if (!peer_request(port, "termios", &answer)) return false;
    // A key missing from the answer reads as 0, the same as a real 0.
    auto number = [&](const char *key) { return std::strtoul(field(answer, key).c_str(), nullptr, 10); };
    out->baud = number("baud");
    out->bits = number("bits");
    out->stop = number("stop");
    out->crtscts = number("crtscts");
    out->ixon = number("ixon");
    out->ixoff = number("ixoff");
    out->parity = field(answer, "parity");
    return true;
}

long peer_reset(const char *port, const std::string &setup) {
    std::string answer;
    if (!peer_request(port, "reset " + setup, &answer)) return -1;
    return std::strtol(field(answer, "received").c_str(), nullptr, 10);
}

bool peer_read_slowly(const char *port, unsigned bytes_per_s) {
    std::string answer;
    return peer_request(port, "slow " + std::to_string(bytes_per_s), &answer);
}

bool peer_answer_status(const char *port, const std::string &answers, const std::string &before) {
    auto hex = [](const std::string &bytes) {
        std::string out;
        char two[3];
        for (unsigned char c : bytes) {
            std::snprintf(two, sizeof two, "%02x", c);
            out += two;
        }
        // The dash keeps an empty field visible between the spaces: answers of one byte 0x12 with
        // nothing before them give "answer 12 -".
        return out.empty() ? std::string("-") : out;
    };
    std::string answer;
    return peer_request(port, "answer " + hex(answers) + " " + hex(before), &answer);
}

long peer_queued(const char *port) {
    std::string answer;
    if (!peer_request(port, "queued", &answer)) return -1;
    return std::strtol(field(answer, "queued").c_str(), nullptr, 10);
}

unsigned long peer_received_size(const char *port) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Before the file exists, nothing has been received.
    if (!GetFileAttributesExA(peer_file(port, ".rx").c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

std::string peer_received_from(const char *port, unsigned long offset, unsigned long length) {
    DWORD start = GetTickCount();
    while (peer_received_size(port) < offset + length && GetTickCount() - start < kPeerWaitMs) Sleep(5);
    std::string all;
    read_whole_file(peer_file(port, ".rx"), &all);
    // substr throws for an offset past the end, so a short or missing file gives an empty string
    // instead.
    return offset < all.size() ? all.substr(offset) : std::string();
}

std::string peer_received(const char *port, unsigned long offset, unsigned long length) {
    // Cuts off what arrived beyond the request: with 16 bytes in the file, offset 10 and length 4
    // give bytes 10 to 13.
    return peer_received_from(port, offset, length).substr(0, length);
}

bool Pipe::open(bool message_mode, DWORD in_quota) {
    char name[96];
    std::snprintf(name, sizeof name, "\\\\.\\pipe\\vorn-wine-tests-%lu-%u", GetCurrentProcessId(), ++g_pipe_number);
    DWORD mode = message_mode ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    server = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, mode | PIPE_WAIT, 1, 65536, in_quota, 0,
                              nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipeA(%s): last-error %lu", name, GetLastError());
        return false;
    }
    client = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
        fail("CreateFileA(%s): last-error %lu", name, GetLastError());
        return false;
    }
    if (message_mode) {
        DWORD read_mode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(client, &read_mode, nullptr, nullptr)) {
            fail("SetNamedPipeHandleState: last-error %lu", GetLastError());
            return false;
        }
    }
    return true;
}

Pipe::~Pipe() {
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
}

bool PipeAsDevice::open(const std::string &device, DWORD in_quota) {
    char pipe_name[96];
    std::snprintf(pipe_name, sizeof pipe_name, "vorn-wine-tests-%lu-%u", GetCurrentProcessId(), ++g_pipe_number);
    server = CreateNamedPipeA((std::string("\\\\.\\pipe\\") + pipe_name).c_str(),
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, in_quota, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipeA(%s): last-error %lu", pipe_name, GetLastError());
        return false;
    }
    typedef LONG(NTAPI * CreateLink)(HANDLE *, ACCESS_MASK, OBJECT_ATTRIBUTES *, UNICODE_STRING *);
    auto create_link = reinterpret_cast<CreateLink>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateSymbolicLinkObject")));
    if (!create_link) {
        fail("ntdll has no NtCreateSymbolicLinkObject");
        return false;
    }
    auto wide = [](const std::string &t) { return std::wstring(t.begin(), t.end()); };
    auto counted = [](std::wstring &t) {
        UNICODE_STRING u;
        u.Length = u.MaximumLength = USHORT(t.size() * sizeof(wchar_t));
        u.Buffer = &t[0];
        return u;
    };
    std::wstring link_path = wide("\\??\\" + device);
    std::wstring target_path = wide(std::string("\\Device\\NamedPipe\\") + pipe_name);
    UNICODE_STRING link_name = counted(link_path), target = counted(target_path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &link_name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    LONG status = create_link(&link_, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */, &attributes, &target);
    if (status != 0) {
        link_ = nullptr;
        fail("NtCreateSymbolicLinkObject(%s): status 0x%lx", device.c_str(), static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

PipeAsDevice::~PipeAsDevice() {
    // The name goes first, so that it never leads to a pipe already closed.
    if (link_) CloseHandle(link_);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
}

bool server_write(HANDLE server, const std::string &bytes) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD moved = 0;
    BOOL ok = WriteFile(server, bytes.data(), DWORD(bytes.size()), &moved, &ov);
    // A pending write is waited for without limit, since ov and the bytes must stay valid until it
    // ends.
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(server, &ov, &moved, TRUE);
    // Saved before CloseHandle can change it.
    DWORD err = GetLastError();
    CloseHandle(ov.hEvent);
    if (!ok || moved != bytes.size()) {
        fail("server write of %u bytes: ok %d, moved %lu, last-error %lu", unsigned(bytes.size()), ok, moved, err);
        return false;
    }
    return true;
}

DWORD server_read(HANDLE server, std::string *out, DWORD size, DWORD wait_ms) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string buffer(size, '\0');
    DWORD moved = 0, status = 0;
    if (!ReadFile(server, &buffer[0], size, &moved, &ov)) {
        status = GetLastError();
        if (status == ERROR_IO_PENDING) {
            // Cancelling only asks for an end. The waiting GetOverlappedResult after it makes sure
            // that the system has finished with ov and buffer, which are local. A read that
            // completes just before the cancel still returns its data with status 0.
            if (WaitForSingleObject(ov.hEvent, wait_ms) != WAIT_OBJECT_0) CancelIo(server);
            status = GetOverlappedResult(server, &ov, &moved, TRUE) ? 0 : GetLastError();
            if (status == ERROR_OPERATION_ABORTED) status = ERROR_TIMEOUT;
        } else if (status == ERROR_MORE_DATA) {
            // The message was longer than size: this fetches the count of the part that fitted,
            // and the rest stays for the next read.
            GetOverlappedResult(server, &ov, &moved, TRUE);
        }
    }
    CloseHandle(ov.hEvent);
    out->assign(buffer.data(), moved);
    return status;
}

DWORD bytes_waiting(HANDLE pipe_end) {
    DWORD available = 0;
    // A failed peek, as on a broken pipe, also counts as nothing waiting.
    if (!PeekNamedPipe(pipe_end, nullptr, 0, nullptr, &available, nullptr)) return 0;
    return available;
}

HANDLE new_serial_handle(const std::vector<HANDLE> &before) {
    HANDLE found = INVALID_HANDLE_VALUE;
    for (HANDLE h : serial_handle_list())
        if (std::find(before.begin(), before.end(), h) == before.end()) found = h;
    return found;
}

} // namespace wt
