/*
 * Loads two shared libraries from the NetworkChannel folder beside the executable, a bridge
 * exporting init, uninit and send functions and a plug-in exporting CreatePlugInterface, and wires
 * them together. Init binds the bridge, obtains the plug-in's interface, then BindSender wraps the
 * bridge's send function in a TcpOperAdapter handed to the plug-in. StartUdpChannel starts the
 * plug-in's channel and then the bridge, while EndProcess stops a started bridge through
 * StopBridgeForExit before _exit. Before each dlopen, LibraryFileComplete reads the ELF and
 * program headers with pread and refuses a file whose table or segment data runs past its size.
 * lock_ serialises loading and sender creation; bridge_lock_ orders bridge start against stop.
 */
#include "Switchyard/src/channel_manager.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VELKLog/log.h"
#include "platform/paths.h"

namespace switchyard {

namespace {

// The most recent loader error, as the log lines report it.
std::string LastLoadError() {
  // dlerror clears its message when read. A second call after InitTcpChannel already logged the
  // error, as Init makes, therefore falls back to errno printed as a number.
  const char* e = dlerror();
  return e ? e : std::to_string(errno);
}

IAVStreamInterface* g_av_stream = nullptr;  // written once, never released

// Ehdr and Phdr select the 32- or 64-bit layout. The checks are that the header is readable, the
// program header table ends within size, and each segment's file bytes end within size.
template <typename Ehdr, typename Phdr>
bool SegmentsWithin(int fd, uint64_t size, std::string* why) {
  Ehdr eh{};
  if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh)) {
    *why = "ELF header cut short (" + std::to_string(size) + " bytes)";
    return false;
  }
  if (eh.e_phnum == 0) return true;
  if (eh.e_phentsize != sizeof(Phdr)) return true;  // not one the loader takes either
  // The sum is computed in 64 bits so it cannot wrap. For example, e_phoff 64 with 9 entries of 56
  // bytes ends at 568.
  const uint64_t table_end = static_cast<uint64_t>(eh.e_phoff) + uint64_t{eh.e_phnum} * sizeof(Phdr);
  if (table_end > size) {
    *why = "program headers end at " + std::to_string(table_end) + ", file has " + std::to_string(size) + " bytes";
    return false;
  }
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Phdr ph{};
    // A failed read here returns false without setting *why.
    if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof(Phdr))) !=
        static_cast<ssize_t>(sizeof ph))
      return false;
    const uint64_t end = static_cast<uint64_t>(ph.p_offset) + ph.p_filesz;
    // Segments with p_filesz 0 occupy no file bytes and pass whatever their offset.
    if (ph.p_filesz > 0 && end > size) {
      *why = "segment " + std::to_string(i) + " ends at " + std::to_string(end) + ", file has " +
             std::to_string(size) + " bytes";
      return false;
    }
  }
  return true;
}

// dlopen of `path`, unless the file is cut short: that counts as a missing
// library (logged; errno ENOEXEC, no loader error).
void* OpenLibrary(const std::string& path) {
  // Clears any pending loader message, so LastLoadError after a refusal reports errno instead of a
  // stale message.
  dlerror();
  std::string why;
  if (!LibraryFileComplete(path, &why)) {
    LOG(ERROR) << "library file cut short, not loaded: " << path << ": " << why;
    errno = ENOEXEC;
    return nullptr;
  }
  // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here rather than at
  // its first call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

bool LibraryFileComplete(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st{};
  unsigned char ident[EI_NIDENT] = {};
  bool ok = true;
  // Only regular files that start with the ELF magic are checked. Any other file, or a short read,
  // leaves ok true.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      pread(fd, ident, sizeof ident, 0) >= SELFMAG && memcmp(ident, ELFMAG, SELFMAG) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < EI_NIDENT) {
      *why = "ELF header cut short (" + std::to_string(size) + " bytes)";
      ok = false;
    } else if (ident[EI_CLASS] == ELFCLASS64) {
      ok = SegmentsWithin<Elf64_Ehdr, Elf64_Phdr>(fd, size, why);
    } else if (ident[EI_CLASS] == ELFCLASS32) {
      ok = SegmentsWithin<Elf32_Ehdr, Elf32_Phdr>(fd, size, why);
    }
  }
  close(fd);
  return ok;
}

// _exit skips atexit handlers and static destructors, so the log and stdio flushes must come
// first. The bridge is stopped before them so that its stop is logged.
void EndProcess(int code) {
  ChannelManager::GetInstance()->StopBridgeForExit();
  google::FlushLogFiles(google::GLOG_INFO);
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

int TcpOperAdapter::SendData(int code, const void* data, int length) {
  // Without a send function this returns 0 and nothing is sent.
  if (!send_) {
    LOG(ERROR) << "tcp send func is null!";
    return 0;
  }
  int ret = send_(code, data, length);
  LOG(INFO) << "send tcp data, ret:" << ret;
  return ret;
}

ChannelManager* ChannelManager::GetInstance() {
  static ChannelManager* instance = new ChannelManager();  // lives until the process ends
  return instance;
}

ChannelManager::~ChannelManager() { delete tcp_oper_.exchange(nullptr); }

std::string ChannelManager::GetNetChannelDLLPath() {
  std::string path = platform::paths::Join(platform::paths::ExecutableDir(), "NetworkChannel");
  LOG(INFO) << "network channel dll path:" << path;
  return path;
}

bool ChannelManager::InitTcpChannel() {
  std::lock_guard<std::mutex> lk(lock_);
  const std::string path = GetNetChannelDLLPath() + "/Ferrylink.so";
  void* lib = OpenLibrary(path);  // never closed
  if (lib) {
    // Each pointer is kept as found, even when another one is missing.
    bridge_init_ = reinterpret_cast<BridgeInitFn>(dlsym(lib, "Bridge_Init"));
    bridge_uninit_ = reinterpret_cast<BridgeUnInitFn>(dlsym(lib, "Bridge_UnInit"));
    bridge_send_ = reinterpret_cast<BridgeSendMsgFn>(dlsym(lib, "Bridge_SendMsg"));
    if (bridge_init_ && bridge_uninit_ && bridge_send_) {
      LOG(INFO) << "load Ferrylink.dll success!";
      return true;
    }
  }
  LOG(ERROR) << "load Ferrylink.dll, err:" << LastLoadError();
  return false;
}

IAVStreamInterface* ChannelManager::GetAVStream() {
  std::lock_guard<std::mutex> lk(lock_);
  // The cached interface is returned without reloading. If create is missing or returns null,
  // g_av_stream stays null and the next call loads again.
  if (g_av_stream) return g_av_stream;
  const std::string path = GetNetChannelDLLPath() + "/Streamlet.so";
  void* lib = OpenLibrary(path);  // never closed
  if (!lib) return nullptr;
  auto create = reinterpret_cast<CreatePlugInterfaceFn>(dlsym(lib, "CreatePlugInterface"));
  if (create) g_av_stream = create();
  return g_av_stream;
}

void ChannelManager::BindSender(IAVStreamInterface* stream) {
  std::lock_guard<std::mutex> lk(lock_);
  BridgeSendMsgFn send = bridge_send_.load();
  // At most one adapter is created. Once tcp_oper_ is set, later calls, such as StartUdpChannel's
  // after Init, return at once; without a stream or send function, a later call retries.
  if (!stream || !send || tcp_oper_.load()) return;
  auto* oper = new TcpOperAdapter(send);
  tcp_oper_ = oper;
  stream->SetTcpOper(oper);
  LOG(INFO) << "component init finish!";
}

void ChannelManager::Init() {
  // Init stops at the first failure, so without the bridge the plug-in is never loaded here.
  if (!InitTcpChannel()) {
    LOG(ERROR) << "init tcp channel error:" << LastLoadError();
    return;
  }
  IAVStreamInterface* stream = GetAVStream();
  if (!stream) {
    LOG(ERROR) << "get av stream error:" << LastLoadError();
    return;
  }
  BindSender(stream);
}

bool ChannelManager::StartUdpChannel() {
  IAVStreamInterface* stream = GetAVStream();
  bool started = false;
  if (stream) {
    // A plug-in that could only be loaded now still gets its sender.
    BindSender(stream);
    // Any non-zero StartChan result counts as started, but it is only logged; the return value
    // comes from StartTcpChannel alone.
    started = stream->StartChan() != 0;
  } else {
    LOG(ERROR) << "get av stream error:" << LastLoadError();
  }
  LOG(INFO) << "start av stream, ret:" << started;
  return StartTcpChannel();
}

bool ChannelManager::StartTcpChannel() {
  // Returns true whenever init ran, whatever init returned. bridge_started_ is set before the
  // call, so a StopBridgeForExit waiting on bridge_lock_ will call uninit.
  BridgeInitFn init = bridge_init_.load();
  if (!init) {
    LOG(ERROR) << "tcp start func is null!";
    return false;
  }
  std::lock_guard<std::mutex> lk(bridge_lock_);
  if (ending_) {
    LOG(INFO) << "process ending, tcp channel not started";
    return false;
  }
  bridge_started_ = true;
  int ret = init();
  LOG(INFO) << "Tcp channel start, ret:" << ret;
  return true;
}

void ChannelManager::StopUdpChannel(bool /*stopStream*/) { EndProcess(200); }

void ChannelManager::StopBridgeForExit() {
  std::lock_guard<std::mutex> lk(bridge_lock_);
  // Only the first call acts. ending_ is set even when there is nothing to stop, which blocks
  // every later StartTcpChannel.
  if (ending_) return;
  ending_ = true;
  BridgeUnInitFn uninit = bridge_uninit_.load();
  if (!bridge_started_ || !uninit) return;
  int ret = uninit();
  LOG(INFO) << "Tcp channel stop, ret:" << ret;
}

}  // namespace switchyard
