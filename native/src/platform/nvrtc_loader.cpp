// Run-time loading of NVRTC and compilation of CUDA C source to PTX.
#include "platform/nvrtc_loader.hpp"

#include <dlfcn.h>

#include <cstddef>

namespace platform::nvrtc {
namespace {

using nvrtcResult = int;  // 0 is success
using nvrtcProgram = struct nvrtcProgram_st*;

// Entry points looked up at run time, so the program starts without NVRTC installed. The
// signatures must match the library's C functions, because resolve() casts without any check.
struct Api {
  nvrtcResult (*create)(nvrtcProgram* prog, const char* src, const char* name, int num_headers,
                        const char* const* headers, const char* const* include_names);
  nvrtcResult (*compile)(nvrtcProgram prog, int num_options, const char* const* options);
  nvrtcResult (*ptx_size)(nvrtcProgram prog, std::size_t* size);
  nvrtcResult (*ptx)(nvrtcProgram prog, char* out);
  nvrtcResult (*log_size)(nvrtcProgram prog, std::size_t* size);
  nvrtcResult (*log)(nvrtcProgram prog, char* out);
  nvrtcResult (*destroy)(nvrtcProgram* prog);
  const char* (*error_string)(nvrtcResult result);
};

// An empty error means every slot of api is set; otherwise the slots must not be called.
struct Loaded {
  Api api{};
  std::string error;
};

// Only the first missing entry point is reported; later ones leave the message as it is.
template <class F>
void resolve(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && error.empty()) error = std::string("point d'entrée ") + name + " absent de NVRTC";
}

Loaded load() {
  Loaded out;
  // Standard sonames only, through the dynamic loader's own search: the development link
  // first, then the runtime names of the major versions that ship it.
  static const char* const kNames[] = {"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12",
                                       "libnvrtc.so.11.2"};
  void* lib = nullptr;
  std::string why;
  for (const char* n : kNames) {
    lib = dlopen(n, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    // Keeps the reason for the first name only, the one the error message quotes, so later
    // attempts do not replace it.
    if (why.empty()) {
      const char* e = dlerror();
      why = e ? e : "";
    }
  }
  if (!lib) {
    out.error = "NVRTC introuvable (libnvrtc.so" + (why.empty() ? std::string() : " : " + why) + ")";
    return out;
  }
  // The library handle is not closed, so these pointers stay valid for the life of the process.
  Api& a = out.api;
  resolve(lib, "nvrtcCreateProgram", a.create, out.error);
  resolve(lib, "nvrtcCompileProgram", a.compile, out.error);
  resolve(lib, "nvrtcGetPTXSize", a.ptx_size, out.error);
  resolve(lib, "nvrtcGetPTX", a.ptx, out.error);
  resolve(lib, "nvrtcGetProgramLogSize", a.log_size, out.error);
  resolve(lib, "nvrtcGetProgramLog", a.log, out.error);
  resolve(lib, "nvrtcDestroyProgram", a.destroy, out.error);
  resolve(lib, "nvrtcGetErrorString", a.error_string, out.error);
  return out;
}

const Loaded& loaded() {
  // Loaded once, on first use, even with several threads calling. A failure is kept as well:
  // installing the library later has no effect until a restart.
  static const Loaded l = load();
  return l;
}

std::string result_text(const Api& a, nvrtcResult r) {
  const char* s = a.error_string(r);
  return s ? std::string(s) : "NVRTC_ERROR " + std::to_string(r);
}

// Lists the options for error messages, for example "[-a, -b]", or "[]" when there are none.
std::string options_text(const std::vector<std::string>& options) {
  std::string out = "[";
  for (std::size_t i = 0; i < options.size(); ++i) out += (i ? ", " : "") + options[i];
  return out + "]";
}

// Returns an empty string when the log cannot be read, so that the compile error itself is still
// reported. The size includes the terminator, which is trimmed along with trailing newlines.
std::string program_log(const Api& a, nvrtcProgram prog) {
  std::size_t n = 0;
  if (a.log_size(prog, &n) != 0 || n == 0) return "";
  std::string log(n, '\0');
  if (a.log(prog, log.data()) != 0) return "";
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

// Destroys the program on every path.
struct ProgramHolder {
  const Api& api;
  // Stays null when creation fails, and the destructor then has nothing to destroy.
  nvrtcProgram prog = nullptr;
  ~ProgramHolder() {
    if (prog) api.destroy(&prog);
  }
};

}  // namespace

// Creates the program, compiles it, then asks for the PTX size and the text. A failure at any step
// returns the NVRTC message with the options used, and a failed compile adds the compiler log.
hc::Expected<std::string> compile_to_ptx(const std::string& source, const std::string& name,
                                         const std::vector<std::string>& options) {
  const Loaded& l = loaded();
  if (!l.error.empty()) return hc::fail(l.error);
  const Api& a = l.api;

  ProgramHolder holder{a};
  nvrtcResult r = a.create(&holder.prog, source.c_str(), name.c_str(), 0, nullptr, nullptr);
  if (r != 0) return hc::fail(result_text(a, r) + " ; options " + options_text(options));

  std::vector<const char*> opts;
  // These pointers borrow from the caller's strings, which must stay unchanged until the compile
  // call returns.
  for (const auto& o : options) opts.push_back(o.c_str());
  r = a.compile(holder.prog, static_cast<int>(opts.size()), opts.empty() ? nullptr : opts.data());
  if (r != 0) {
    std::string out = result_text(a, r) + " ; options " + options_text(options);
    // The log has to be read while the holder still owns the program, since it is lost once the
    // program is destroyed.
    std::string log = program_log(a, holder.prog);
    if (!log.empty()) out += " ; journal :\n" + log;
    return hc::fail(out);
  }

  std::size_t size = 0;
  r = a.ptx_size(holder.prog, &size);
  if (r != 0) return hc::fail(result_text(a, r) + " ; options " + options_text(options));
  std::string ptx(size, '\0');
  r = a.ptx(holder.prog, ptx.data());
  if (r != 0) return hc::fail(result_text(a, r) + " ; options " + options_text(options));
  while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();  // the size counts the terminator
  return ptx;
}

}  // namespace platform::nvrtc
