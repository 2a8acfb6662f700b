// Closes the console under the running programs of one file, as Windows does when its user
// closes the console window: each process gets the close event on a thread of its own (started
// at the system's CtrlRoutine, the way the console host delivers it), and once the handlers have
// returned the process is ended. Under Wine, which has no way of its own to send that event.
//
//   console_close.exe PROGRAM
//
// PROGRAM is the full path of the program's file. Prints one line per process as its handlers
// return: "ID PARENT-ID held MS ms, N others running", N counting the other processes of the
// program that had not ended by then. Exit status 0 when at least one process got the event, 1
// otherwise.

// The system's headers below need windows.h before them.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <vector>

namespace {

// How long the handlers of one process may hold the close here: far beyond the 5 s Windows
// allows, so a loaded machine cannot fail the case; the case checks what was done before the end.
constexpr DWORD HandlerWaitMs = 60000;

// Offsets in the 64-bit process environment block and process parameters: the parameters'
// address, and the flag that a new process group's Ctrl-C is ignored.
constexpr SIZE_T PebProcessParameters = 0x20;
constexpr SIZE_T ParametersConsoleFlags = 0x18;

struct Target {
    DWORD id;
    DWORD parent;
    HANDLE process;
    HANDLE thread = nullptr;
    ULONGLONG started = 0;
};

bool SameFile(HANDLE process, const wchar_t* wanted) {
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(process, 0, path, &size)) return false;
    return _wcsicmp(path, wanted) == 0;
}

// Wine skips every handler, for every event, of a process started in a new process group (as the
// children of --all are); Windows skips only their Ctrl-C and delivers the close. Clearing the
// flag gives the child the close as Windows would.
void LetCloseThrough(HANDLE process) {
    using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr ||
        query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0)
        return;
    void* parameters = nullptr;
    const auto* peb = static_cast<const char*>(static_cast<void*>(basic.PebBaseAddress));
    if (!ReadProcessMemory(process, peb + PebProcessParameters, &parameters, sizeof parameters,
                           nullptr))
        return;
    const DWORD flags = 0;
    WriteProcessMemory(process, static_cast<char*>(parameters) + ParametersConsoleFlags, &flags,
                       sizeof flags, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: console_close.exe PROGRAM\n");
        return 2;
    }
    wchar_t wanted[MAX_PATH * 4];
    if (GetFullPathNameW(argv[1], static_cast<DWORD>(std::size(wanted)), wanted, nullptr) == 0)
        return 2;

    std::vector<Target> targets;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
        if (process == nullptr) continue;
        if (SameFile(process, wanted))
            targets.push_back({entry.th32ProcessID, entry.th32ParentProcessID, process});
        else
            CloseHandle(process);
    }
    CloseHandle(snapshot);

    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    if (routine == nullptr) {
        std::fprintf(stderr, "console_close: kernel32 has no CtrlRoutine\n");
        return 1;
    }
    // Every process of the console at once, as the console host sends it.
    for (Target& target : targets) {
        LetCloseThrough(target.process);
        target.started = GetTickCount64();
        target.thread = CreateRemoteThread(target.process, nullptr, 0, routine,
                                           reinterpret_cast<void*>(CTRL_CLOSE_EVENT), 0, nullptr);
    }
    // Each process ends as soon as its own handlers have returned, as under Windows.
    std::vector<Target*> waiting;
    int reached = 0;
    for (Target& target : targets) {
        if (target.thread != nullptr) {
            waiting.push_back(&target);
            ++reached;
        } else {
            std::printf("%lu not reached (error %lu)\n", target.id, GetLastError());
        }
    }
    while (!waiting.empty()) {
        std::vector<HANDLE> threads;
        for (const Target* target : waiting) threads.push_back(target->thread);
        const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(threads.size()),
                                                  threads.data(), FALSE, HandlerWaitMs);
        if (woke >= WAIT_OBJECT_0 + threads.size()) {
            std::printf("the handlers still hold the close after %lu ms\n", HandlerWaitMs);
            return 1;
        }
        Target* done = waiting[woke - WAIT_OBJECT_0];
        int running = 0;
        for (const Target& other : targets) {
            if (&other != done && WaitForSingleObject(other.process, 0) == WAIT_TIMEOUT) ++running;
        }
        std::printf("%lu %lu held %llu ms, %d others running\n", done->id, done->parent,
                    GetTickCount64() - done->started, running);
        TerminateProcess(done->process, STATUS_CONTROL_C_EXIT);
        WaitForSingleObject(done->process, HandlerWaitMs);
        CloseHandle(done->thread);
        done->thread = nullptr;
        waiting.erase(waiting.begin() + (woke - WAIT_OBJECT_0));
    }
    for (const Target& target : targets) CloseHandle(target.process);
    std::fflush(stdout);
    return reached > 0 ? 0 : 1;
}
