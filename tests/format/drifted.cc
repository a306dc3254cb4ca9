// A file that drifts from .clang-format on purpose (brace, spacing, indent): the check must
// refuse it. Not a .cpp, so neither the build nor the check of the tree picks it up.
int drifted(int a,int b)
{
  return a+b;
}
