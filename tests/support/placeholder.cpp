// Keeps the support library non-empty until its helpers land.
namespace quillo::test { int support_library_anchor = 0; }
