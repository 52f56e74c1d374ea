// The PDFium entry points we call, bound at run time, and owning handles.
// Internal to the render module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {

using FpdfHandle = void*;

struct PdfiumApi {
  void (*FPDF_InitLibrary)();
  FpdfHandle (*FPDF_LoadDocument)(const char* path, const char* password);
  void (*FPDF_CloseDocument)(FpdfHandle doc);
  unsigned long (*FPDF_GetLastError)();
  int (*FPDF_GetPageCount)(FpdfHandle doc);
  FpdfHandle (*FPDF_LoadPage)(FpdfHandle doc, int index);
  void (*FPDF_ClosePage)(FpdfHandle page);
  float (*FPDF_GetPageWidthF)(FpdfHandle page);
  float (*FPDF_GetPageHeightF)(FpdfHandle page);
  int (*FPDF_GetFormType)(FpdfHandle doc);
  FpdfHandle (*FPDFDOC_InitFormFillEnvironment)(FpdfHandle doc, void* info);
  void (*FPDFDOC_ExitFormFillEnvironment)(FpdfHandle form);
  void (*FORM_OnAfterLoadPage)(FpdfHandle page, FpdfHandle form);
  void (*FORM_OnBeforeClosePage)(FpdfHandle page, FpdfHandle form);
  void (*FPDF_FFLDraw)(FpdfHandle form, FpdfHandle bitmap, FpdfHandle page, int x, int y, int w, int h,
                       int rotate, int flags);
  FpdfHandle (*FPDFBitmap_CreateEx)(int w, int h, int format, void* first_scan, int stride);
  void (*FPDFBitmap_Destroy)(FpdfHandle bitmap);
  void (*FPDFBitmap_FillRect)(FpdfHandle bitmap, int left, int top, int w, int h, unsigned long color);
  void* (*FPDFBitmap_GetBuffer)(FpdfHandle bitmap);
  int (*FPDFBitmap_GetWidth)(FpdfHandle bitmap);
  int (*FPDFBitmap_GetHeight)(FpdfHandle bitmap);
  int (*FPDFBitmap_GetStride)(FpdfHandle bitmap);
  void (*FPDF_RenderPageBitmap)(FpdfHandle bitmap, FpdfHandle page, int x, int y, int w, int h, int rotate,
                                int flags);
  FpdfHandle (*FPDFText_LoadPage)(FpdfHandle page);
  void (*FPDFText_ClosePage)(FpdfHandle text_page);
  int (*FPDFText_GetBoundedText)(FpdfHandle text_page, double left, double top, double right, double bottom,
                                 unsigned short* buffer, int buflen);
  int (*FPDFText_CountChars)(FpdfHandle text_page);
  unsigned int (*FPDFText_GetUnicode)(FpdfHandle text_page, int index);
  FpdfHandle (*FPDFText_GetTextObject)(FpdfHandle text_page, int index);
  int (*FPDFPage_CountObjects)(FpdfHandle page);
  FpdfHandle (*FPDFPage_GetObject)(FpdfHandle page, int index);
  int (*FPDFPageObj_GetType)(FpdfHandle object);
  int (*FPDFFormObj_CountObjects)(FpdfHandle form_object);
  FpdfHandle (*FPDFFormObj_GetObject)(FpdfHandle form_object, unsigned long index);
  FpdfHandle (*FPDFTextObj_GetFont)(FpdfHandle text_object);
  std::size_t (*FPDFFont_GetBaseFontName)(FpdfHandle font, char* buffer, std::size_t length);
  std::size_t (*FPDFFont_GetFamilyName)(FpdfHandle font, char* buffer, std::size_t length);
};

inline constexpr int kFpdfBitmapBgra = 4;
inline constexpr int kFpdfAnnot = 0x01;
inline constexpr int kFpdfReverseByteOrder = 0x10;
inline constexpr int kPageObjText = 1;
inline constexpr int kPageObjForm = 5;

class Pdfium {
 public:
  explicit Pdfium(const PdfiumApi& api) : api_(api) {}

  // Calls one entry point under the process-wide lock.
  template <class R, class... P, class... A>
  R call(R (*PdfiumApi::*fn)(P...), A&&... args) {
    std::lock_guard<std::mutex> lock(mu_);
    return (api_.*fn)(static_cast<P>(args)...);
  }

  // Runs f(api) under the lock, for calls that must stay together.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(api_);
  }

  // Name of an FPDF_GetLastError code, as "FormatError".
  static std::string error_name(unsigned long code);

 private:
  PdfiumApi api_;
  std::mutex mu_;
};

// An open page; closed (form notified first) on destruction.
class PdfPage {
 public:
  PdfPage(Pdfium* lib, FpdfHandle page, FpdfHandle form) : lib_(lib), page_(page), form_(form) {}
  PdfPage(const PdfPage&) = delete;
  PdfPage& operator=(const PdfPage&) = delete;
  ~PdfPage();
  FpdfHandle get() const { return page_; }

 private:
  Pdfium* lib_;
  FpdfHandle page_;
  FpdfHandle form_;
};

// An open document with its form environment when it has a form.
class PdfDocument {
 public:
  PdfDocument(Pdfium* lib, FpdfHandle doc);
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;
  ~PdfDocument();

  Pdfium& lib() const { return *lib_; }
  FpdfHandle get() const { return doc_; }
  FpdfHandle form() const { return form_; }
  int page_count() const;
  // Nullptr when the page cannot be loaded.
  std::unique_ptr<PdfPage> load_page(int index) const;

 private:
  Pdfium* lib_;
  FpdfHandle doc_;
  FpdfHandle form_ = nullptr;
  std::unique_ptr<unsigned char[]> form_info_;  // must outlive the form environment
};

// Opens the PDF without a password; E101 "cannot open {path}: {error}" on failure.
Result<std::unique_ptr<PdfDocument>> open_pdf(Pdfium& lib, const fs::path& pdf);

// The binding or E104 with the stored failure text.
Result<Pdfium*> require_pdfium(const std::optional<fs::path>& location);

}  // namespace tvrl_pptx::render
