/*
 * Loads PDFium at run time and ties its handles to C++ objects. pdfium() loads and initialises the
 * library once per process; bind_library hands out a binding only if every entry point was found,
 * so code that holds a Pdfium need not test single functions. open_pdf gives a PdfDocument and its
 * load_page gives PdfPage objects, whose destructors close the handles. A page uses the form
 * environment of its document when it closes, so pages must be destroyed before the document.
 */
#include <dlfcn.h>

#include <cstring>
#include <system_error>

#include "pdfium.hpp"
#include "tvrl_base/debug.hpp"

namespace tvrl_pptx::render {

namespace {

constexpr const char* kLibraryName = "libpdfium.so";

// Either binding is set, or it is null and failure says why.
struct Loaded {
  std::unique_ptr<Pdfium> binding;
  std::string failure;
};

std::string location_debug(const std::optional<fs::path>& location) {
  if (!location) return "None";
  return "Some(" + tvrl_base::debug_quoted(location->string()) + ")";
}

// Opens one library file and binds every entry point; the error in debug form on failure.
tvrl_base::Result<std::unique_ptr<Pdfium>, std::string> bind_library(const std::string& file) {
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later;
  // the entry points are fetched by name below instead.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears the message as it returns it, so it is read once into why.
    const char* why = ::dlerror();
    return tvrl_base::err("LoadLibraryError(" + tvrl_base::debug_quoted(why ? why : "unknown") + ")");
  }
  PdfiumApi api{};
  std::string missing;
  auto bind = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(handle, name);
    // Only the first missing name is kept for the error; the binding attempt as a whole fails
    // after all lookups.
    if (sym == nullptr && missing.empty()) missing = name;
    static_assert(sizeof(slot) == sizeof(sym));
    // dlsym returns an object pointer, so its bytes are copied into the function pointer slot
    // instead of being cast; the assertion above makes sure the sizes agree.
    std::memcpy(&slot, &sym, sizeof sym);
  };
// One argument names both the field and the symbol, so the two can't differ. A new PdfiumApi field
// needs a line here, or it stays null after the value initialisation of api.
#define TVRL_BIND(name) bind(api.name, #name)
  TVRL_BIND(FPDF_InitLibrary);
  TVRL_BIND(FPDF_LoadDocument);
  TVRL_BIND(FPDF_CloseDocument);
  TVRL_BIND(FPDF_GetLastError);
  TVRL_BIND(FPDF_GetPageCount);
  TVRL_BIND(FPDF_LoadPage);
  TVRL_BIND(FPDF_ClosePage);
  TVRL_BIND(FPDF_GetPageWidthF);
  TVRL_BIND(FPDF_GetPageHeightF);
  TVRL_BIND(FPDF_GetFormType);
  TVRL_BIND(FPDFDOC_InitFormFillEnvironment);
  TVRL_BIND(FPDFDOC_ExitFormFillEnvironment);
  TVRL_BIND(FORM_OnAfterLoadPage);
  TVRL_BIND(FORM_OnBeforeClosePage);
  TVRL_BIND(FPDF_FFLDraw);
  TVRL_BIND(FPDFBitmap_CreateEx);
  TVRL_BIND(FPDFBitmap_Destroy);
  TVRL_BIND(FPDFBitmap_FillRect);
  TVRL_BIND(FPDFBitmap_GetBuffer);
  TVRL_BIND(FPDFBitmap_GetWidth);
  TVRL_BIND(FPDFBitmap_GetHeight);
  TVRL_BIND(FPDFBitmap_GetStride);
  TVRL_BIND(FPDF_RenderPageBitmap);
  TVRL_BIND(FPDFText_LoadPage);
  TVRL_BIND(FPDFText_ClosePage);
  TVRL_BIND(FPDFText_GetBoundedText);
  TVRL_BIND(FPDFText_CountChars);
  TVRL_BIND(FPDFText_GetUnicode);
  TVRL_BIND(FPDFText_GetTextObject);
  TVRL_BIND(FPDFPage_CountObjects);
  TVRL_BIND(FPDFPage_GetObject);
  TVRL_BIND(FPDFPageObj_GetType);
  TVRL_BIND(FPDFFormObj_CountObjects);
  TVRL_BIND(FPDFFormObj_GetObject);
  TVRL_BIND(FPDFTextObj_GetFont);
  TVRL_BIND(FPDFFont_GetBaseFontName);
  TVRL_BIND(FPDFFont_GetFamilyName);
#undef TVRL_BIND
  if (!missing.empty()) {
    ::dlclose(handle);
    return tvrl_base::err("MissingSymbol(" + tvrl_base::debug_quoted(missing) + ")");
  }
  // The library stays loaded for the life of the process.
  api.FPDF_InitLibrary();
  return std::make_unique<Pdfium>(api);
}

Loaded load(const std::optional<fs::path>& location) {
  std::vector<std::string> candidates;
  if (location) {
    std::error_code ec;
    // A folder gets the library's name appended. Anything else, including a path that does not
    // exist, is taken as a file, and dlopen's message then tells what is wrong.
    if (fs::is_directory(*location, ec)) {
      candidates.push_back((*location / kLibraryName).string());
    } else {
      candidates.push_back(location->string());
    }
  } else {
    // The leading "./" contains a slash, so dlopen opens that very file in the working directory;
    // the bare name after it goes through the loader's search path.
    candidates.push_back((fs::path(".") / kLibraryName).string());
    candidates.push_back(kLibraryName);
  }
  std::string last;
  for (const auto& file : candidates) {
    auto bound = bind_library(file);
    if (bound) return Loaded{std::move(bound).value(), {}};
    // When several candidates fail, the message gives the error of the last one.
    last = std::move(bound).error();
  }
  return Loaded{nullptr, "cannot load PDFium library (" + location_debug(location) + "): " + last};
}

}  // namespace

// The location counts only in the first call of the process; a later call with another one gets
// the same library, or the same failure. The static keeps ownership of the returned pointer.
tvrl_base::Result<Pdfium*, std::string> pdfium(const std::optional<fs::path>& location) {
  // Initialised once; later callers wait for the first load and share its outcome.
  static const Loaded loaded = load(location);
  if (!loaded.binding) return tvrl_base::err(loaded.failure);
  return loaded.binding.get();
}

Result<Pdfium*> require_pdfium(const std::optional<fs::path>& location) {
  auto lib = pdfium(location);
  if (!lib) return tvrl_base::err(PptxError::pdfium(lib.error()));
  return *lib;
}

std::string Pdfium::error_name(unsigned long code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "UnknownError";
    case 2: return "FileError";
    case 3: return "FormatError";
    case 4: return "PasswordError";
    case 5: return "SecurityError";
    case 6: return "PageError";
    default: return "Error(" + std::to_string(code) + ")";
  }
}

// Reverses load_page: the form environment is told while the page handle is still open.
PdfPage::~PdfPage() {
  if (form_ != nullptr) lib_->call(&PdfiumApi::FORM_OnBeforeClosePage, page_, form_);
  lib_->call(&PdfiumApi::FPDF_ClosePage, page_);
}

PdfDocument::PdfDocument(Pdfium* lib, FpdfHandle doc) : lib_(lib), doc_(doc) {
  // Form type 0 means the document has no form; form_ then stays null and the form calls on pages
  // are skipped.
  if (lib_->call(&PdfiumApi::FPDF_GetFormType, doc_) == 0) return;
  // FPDF_FORMFILLINFO version 1 with every callback left empty; PDFium checks
  // each callback before use. Zeroed room well beyond the version-1 layout.
  constexpr std::size_t kInfoBytes = 64 * sizeof(void*);
  // Held as a member because PDFium keeps using this memory until the form environment is closed.
  form_info_ = std::make_unique<unsigned char[]>(kInfoBytes);
  std::memset(form_info_.get(), 0, kInfoBytes);
  const int version = 1;
  std::memcpy(form_info_.get(), &version, sizeof version);
  form_ = lib_->call(&PdfiumApi::FPDFDOC_InitFormFillEnvironment, doc_, form_info_.get());
}

// The form environment refers to the document and so is closed before it. form_info_ is a member
// and is freed after this body, when PDFium no longer needs it.
PdfDocument::~PdfDocument() {
  if (form_ != nullptr) lib_->call(&PdfiumApi::FPDFDOC_ExitFormFillEnvironment, form_);
  lib_->call(&PdfiumApi::FPDF_CloseDocument, doc_);
}

int PdfDocument::page_count() const { return lib_->call(&PdfiumApi::FPDF_GetPageCount, doc_); }

// Null when the page can't be loaded; the index counts from 0.
std::unique_ptr<PdfPage> PdfDocument::load_page(int index) const {
  FpdfHandle page = lib_->call(&PdfiumApi::FPDF_LoadPage, doc_, index);
  if (page == nullptr) return nullptr;
  if (form_ != nullptr) lib_->call(&PdfiumApi::FORM_OnAfterLoadPage, page, form_);
  return std::make_unique<PdfPage>(lib_, page, form_);
}

Result<std::unique_ptr<PdfDocument>> open_pdf(Pdfium& lib, const fs::path& pdf) {
  unsigned long code = 0;
  // Loading and reading the error share one locked section, since the last error is kept by the
  // library and another call in between could replace it. No password is passed, so a document
  // that needs one fails to open.
  FpdfHandle doc = lib.locked([&](const PdfiumApi& api) {
    FpdfHandle d = api.FPDF_LoadDocument(pdf.c_str(), nullptr);
    if (d == nullptr) code = api.FPDF_GetLastError();
    return d;
  });
  if (doc == nullptr) {
    return tvrl_base::err(
        PptxError::conversion("cannot open " + pdf.string() + ": " + Pdfium::error_name(code)));
  }
  return std::make_unique<PdfDocument>(&lib, doc);
}

}  // namespace tvrl_pptx::render
