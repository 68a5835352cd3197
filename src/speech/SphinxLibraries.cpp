#include "speech/SphinxLibraries.h"

#include "common/BuildConfig.h"
#include "common/LazyLibrary.h"

#include <pocketsphinx.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include <QtGlobal>

#include <array>
#include <cstdarg>

namespace nuvra {

namespace {

LazyLibrary &pocketsphinx()
{
    static LazyLibrary library{QByteArray(build::pocketsphinxFile)};
    return library;
}

} // namespace

QString openSphinx()
{
    return pocketsphinx().open();
}

} // namespace nuvra

// clang-format off
NUVRA_FORWARD(nuvra::pocketsphinx(), double, cmd_ln_float_r, (cmd_ln_t *config, char const *name), (config, name))
NUVRA_FORWARD(nuvra::pocketsphinx(), int, cmd_ln_free_r, (cmd_ln_t *config), (config))
NUVRA_FORWARD(nuvra::pocketsphinx(), long, cmd_ln_int_r, (cmd_ln_t *config, char const *name), (config, name))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, cmd_ln_set_int_r, (cmd_ln_t *config, char const *name, long value), (config, name, value))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, cmn_live_get, (cmn_t *cmn, mfcc_t *vector), (cmn, vector))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, cmn_live_set, (cmn_t *cmn, mfcc_t const *vector), (cmn, vector))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, err_set_callback, (err_cb_f callback, void *data), (callback, data))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, err_set_logfp, (FILE *stream), (stream))
NUVRA_FORWARD(nuvra::pocketsphinx(), arg_t const *, ps_args, (void), ())
NUVRA_FORWARD(nuvra::pocketsphinx(), int, ps_end_utt, (ps_decoder_t *decoder), (decoder))
NUVRA_FORWARD(nuvra::pocketsphinx(), int, ps_free, (ps_decoder_t *decoder), (decoder))
NUVRA_FORWARD(nuvra::pocketsphinx(), feat_t *, ps_get_feat, (ps_decoder_t *decoder), (decoder))
NUVRA_FORWARD(nuvra::pocketsphinx(), char const *, ps_get_hyp, (ps_decoder_t *decoder, int32 *score), (decoder, score))
NUVRA_FORWARD(nuvra::pocketsphinx(), uint8, ps_get_in_speech, (ps_decoder_t *decoder), (decoder))
NUVRA_FORWARD(nuvra::pocketsphinx(), ps_decoder_t *, ps_init, (cmd_ln_t *config), (config))
NUVRA_FORWARD(nuvra::pocketsphinx(), int, ps_process_raw, (ps_decoder_t *decoder, int16 const *data, size_t samples, int noSearch, int fullUtterance), (decoder, data, samples, noSearch, fullUtterance))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, ps_seg_frames, (ps_seg_t *segment, int *start, int *end), (segment, start, end))
NUVRA_FORWARD(nuvra::pocketsphinx(), void, ps_seg_free, (ps_seg_t *segment), (segment))
NUVRA_FORWARD(nuvra::pocketsphinx(), ps_seg_t *, ps_seg_iter, (ps_decoder_t *decoder), (decoder))
NUVRA_FORWARD(nuvra::pocketsphinx(), ps_seg_t *, ps_seg_next, (ps_seg_t *segment), (segment))
NUVRA_FORWARD(nuvra::pocketsphinx(), char const *, ps_seg_word, (ps_seg_t *segment), (segment))
NUVRA_FORWARD(nuvra::pocketsphinx(), int, ps_start_stream, (ps_decoder_t *decoder), (decoder))
NUVRA_FORWARD(nuvra::pocketsphinx(), int, ps_start_utt, (ps_decoder_t *decoder), (decoder))
// clang-format on

// Its arguments end with a null pointer: they are handed on as they came, up to a fixed number (the program
// passes a dozen).
extern "C" __attribute__((visibility("hidden"))) cmd_ln_t *cmd_ln_init(cmd_ln_t *config, arg_t const *definitions,
                                                                       int32 strict, ...)
{
    static const auto real = reinterpret_cast<decltype(&cmd_ln_init)>(nuvra::pocketsphinx().function("cmd_ln_init"));
    std::array<const char *, 32> arguments{};
    va_list list;
    va_start(list, strict);
    for (std::size_t i = 0;; ++i) {
        const char *argument = va_arg(list, const char *);
        if (!argument)
            break;
        if (i + 1 == arguments.size())
            qFatal("cmd_ln_init: more than %zu arguments", arguments.size() - 1);
        arguments[i] = argument;
    }
    va_end(list);
    const auto &a = arguments;
    return real(config, definitions, strict, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23], a[24],
                a[25], a[26], a[27], a[28], a[29], a[30], a[31]);
}
