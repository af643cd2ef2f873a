// WMI through COM: a locator, a connection to ROOT\CIMV2 with the proxy's security set,
// forward-only semi-synchronous queries. The connection initialises COM (multithreaded)
// on the calling thread and uninitialises it when it is destroyed, on that same thread:
// the core keeps one connection per GetData call.
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <string>

#include "platform/windows/wmi_variant.h"

namespace quor::platform {
namespace {

// Converts in two calls: the first, with no buffer, only measures, and the second fills a string
// of exactly that size. The explicit length means no terminator is counted, so the two UTF-8 bytes
// of "é" give size 1. Empty text returns early because the API treats a zero length as an error; a
// failed measurement also gives an empty string.
std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Measures, then fills, like Widen. The length is passed in rather than searched for, so a null
// character inside a BSTR doesn't cut the text short.
std::string Narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

// A BSTR for the length of one call.
class Bstr {
 public:
  // COM expects the length prefix that SysAllocStringLen puts before the characters; a plain wide
  // string pointer has none.
  explicit Bstr(const std::wstring& text) : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
// ComEnumerator depends on this: Next may release before the destructor does.
template <typename Interface>
void Release(Interface*& pointer) {
  if (pointer) pointer->Release();
  pointer = nullptr;
}

// Takes over the caller's reference without AddRef. It must be destroyed before the ComServices it
// came from, whose destructor may shut COM down on the thread.
class ComObject final : public WmiObject {
 public:
  explicit ComObject(IWbemClassObject* object) : object_(object) {}
  ~ComObject() override { Release(object_); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // A failed lookup leaves `value` untouched.
  bool Get(std::string_view name, WmiVariant& value) const override {
    const std::wstring wide = Widen(name);
    VARIANT variant;
    VariantInit(&variant);
    if (FAILED(object_->Get(wide.c_str(), 0, &variant, nullptr, nullptr))) return false;
    value = FromVariant(variant);
    // Frees the BSTR a text property carries; FromVariant has already copied it into a
    // std::string.
    VariantClear(&variant);
    return true;
  }

 private:
  IWbemClassObject* object_;
};

class ComEnumerator final : public WmiEnumerator {
 public:
  explicit ComEnumerator(IEnumWbemClassObject* objects) : objects_(objects) {}
  ~ComEnumerator() override { Release(objects_); }
  ComEnumerator(const ComEnumerator&) = delete;
  ComEnumerator& operator=(const ComEnumerator&) = delete;

  std::unique_ptr<WmiObject> Next() override {
    // Once the enumeration has ended, further calls keep returning null without reaching COM.
    if (!objects_) return nullptr;
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    // Waits without a time limit for one object. The end of the rows is a success code with
    // `returned` at 0, so FAILED alone would miss it.
    const HRESULT result = objects_->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned);
    if (FAILED(result) || returned == 0 || !object) {
      Release(object);
      Release(objects_);  // the end, or a failed enumeration: the rows so far stand
      return nullptr;
    }
    return std::make_unique<ComObject>(object);
  }

 private:
  IEnumWbemClassObject* objects_;
};

class ComServices final : public WmiServices {
 public:
  ComServices() = default;
  // Interfaces go before CoUninitialize, which may unload the libraries their code lives in.
  ~ComServices() override {
    Release(services_);
    Release(locator_);
    if (comInitialised_) CoUninitialize();
  }
  ComServices(const ComServices&) = delete;
  ComServices& operator=(const ComServices&) = delete;

  // Stops at the first step that fails and leaves what was already acquired in the members, for
  // the destructor to release.
  bool Connect(WmiFailure& failure) {
    auto fail = [&](WmiStep step, HRESULT code) {
      failure = {step, static_cast<std::int32_t>(code)};
      return false;
    };
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Also taken when the thread already runs in a single-threaded apartment; the flag stays
    // false, so that earlier initialisation isn't undone.
    if (FAILED(result)) return fail(WmiStep::InitializeCom, result);
    comInitialised_ = true;  // S_FALSE too: each success is balanced
    result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              reinterpret_cast<void**>(&locator_));
    if (FAILED(result)) return fail(WmiStep::CreateLocator, result);
    const Bstr space(L"ROOT\\CIMV2");
    result = locator_->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
    if (FAILED(result)) return fail(WmiStep::ConnectServer, result);
    // Impersonation level lets WMI act under the caller's identity when it answers.
    result = CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(result)) return fail(WmiStep::SetProxyBlanket, result);
    return true;
  }

  std::unique_ptr<WmiEnumerator> ExecQuery(std::string_view wql, WmiFailure& failure) override {
    const Bstr language(L"WQL");
    const Bstr query(Widen(wql));
    IEnumWbemClassObject* objects = nullptr;
    // Returns before the rows are ready, so some query errors surface only in ComEnumerator::Next,
    // where they look like the end.
    const HRESULT result = services_->ExecQuery(language.get(), query.get(),
                                                WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                                &objects);
    if (FAILED(result)) {
      Release(objects);
      failure = {WmiStep::ExecQuery, static_cast<std::int32_t>(result)};
      return nullptr;
    }
    return std::make_unique<ComEnumerator>(objects);
  }

 private:
  IWbemLocator* locator_ = nullptr;
  IWbemServices* services_ = nullptr;
  bool comInitialised_ = false;
};

}  // namespace

// Only reads the VARIANT; clearing it stays with the caller.
WmiVariant FromVariant(const VARIANT& value) {
  switch (V_VT(&value)) {
    case VT_EMPTY:
    case VT_NULL:
      return WmiVariant::Null();
    case VT_I4:
      return WmiVariant::Int32(static_cast<std::int32_t>(V_I4(&value)));
    case VT_BSTR: {
      const BSTR text = V_BSTR(&value);
      // A null BSTR is a valid empty string, so it becomes empty Text and not Null.
      return WmiVariant::Text(text ? Narrow(text, SysStringLen(text)) : std::string());
    }
    case VT_BOOL:
      // VARIANT_TRUE is -1, not 1, hence the comparison with VARIANT_FALSE.
      return WmiVariant::Bool(V_BOOL(&value) != VARIANT_FALSE);
    default:
      return WmiVariant::Other();
  }
}

std::unique_ptr<WmiServices> ConnectWmi(WmiFailure& failure) {
  // On failure the half-made connection is released here, COM included.
  auto services = std::make_unique<ComServices>();
  if (!services->Connect(failure)) return nullptr;
  return services;
}

}  // namespace quor::platform
