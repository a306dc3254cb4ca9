// The command-line parser: the loader's command line becomes the argument vector (tokens
// without an equals sign) and the environment vector (tokens with one) for payload_main.
//
// The tokens stay where the loader put them; strtok cuts them apart in place and the
// vectors point into the line, which the memory scan keeps out of the pool. The vectors
// share one heap block:
//
//   argv[0] ... argv[argc-1]  null  envp[0] ... envp[envc-1]  null
//
// The parser runs on the 4 KiB boot stack, so it keeps nothing there that grows with the
// line: a first pass counts the tokens of each kind without touching the line, the block
// is allocated at its final size, and the strtok pass stores each token straight into it.

#include "console/assert.h"
#include "malloc/malloc_lmm.h"
#include "multiboot/multiboot.h"
#include "string/string.h"

namespace {

constexpr const char MB_DELIMITERS[] = " \f\n\r\t\v";

// Whether c ends a token for strtok with MB_DELIMITERS (the terminator is tested apart).
bool mb_is_delimiter(char c) {
    return c != '\0' && strchr(MB_DELIMITERS, c) != nullptr;
}

// Counts the tokens that strtok will return, by kind, without writing to the line.
void mb_count_tokens(const char *line, uint32_t *argc, uint32_t *envc) {
    *argc = 0;
    *envc = 0;
    const char *p = line;
    for (;;) {
        while (mb_is_delimiter(*p))
            p++;
        if (*p == '\0')
            return;
        bool has_equals = false;
        while (*p != '\0' && !mb_is_delimiter(*p)) {
            if (*p == '=')
                has_equals = true;
            p++;
        }
        if (has_equals)
            ++*envc;
        else
            ++*argc;
    }
}

} // namespace

extern "C" {

// Without a command line: {"kernel", null}, and the empty environment is that same
// terminating null word.
static char *mb_default_argv[2] = {const_cast<char *>("kernel"), nullptr};

void mb_parse_cmdline(const struct multiboot_info *info, int *argc_out, char ***argv_out,
                      char ***envp_out) {
    // A record that sets the command-line flag with address 0 has no command line: the
    // scan kept nothing out of the pool for it, and address 0 holds no text of the loader.
    if (!(info->flags & MULTIBOOT_CMDLINE) || info->cmdline == 0) {
        *argc_out = 1;
        *argv_out = mb_default_argv;
        *envp_out = &mb_default_argv[1];
        return;
    }

    char *line = reinterpret_cast<char *>((uintptr_t)info->cmdline);
    uint32_t argc;
    uint32_t envc;
    mb_count_tokens(line, &argc, &envc);

    // A token takes at least two bytes of the line (itself and a delimiter or the
    // terminator), so the slot count stays far below 2^30 for any line that fits in the
    // address space; the check only keeps the size computation from wrapping.
    char **block = nullptr;
    if ((uint64_t)argc + envc + 2u <= 0x3FFFFFFFu)
        block = static_cast<char **>(_malloc((argc + envc + 2u) * 4u));
    if (block == nullptr)
        panic("No memory to parse command line");

    char **argv = block;
    char **envp = block + argc + 1;
    uint32_t n_args = 0;
    uint32_t n_envs = 0;
    for (char *t = strtok(line, MB_DELIMITERS); t != nullptr; t = strtok(nullptr, MB_DELIMITERS)) {
        if (strchr(t, '=') != nullptr) {
            ASSERT(n_envs < envc);
            envp[n_envs++] = t;
        } else {
            ASSERT(n_args < argc);
            argv[n_args++] = t;
        }
    }
    ASSERT(n_args == argc && n_envs == envc);
    argv[argc] = nullptr;
    envp[envc] = nullptr;

    *argc_out = (int)argc;
    *argv_out = argv;
    *envp_out = envp;
}

} // extern "C"
