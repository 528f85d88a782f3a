#pragma once
// Error sequences: the latest write-back error of a mapping plus a change
// counter, so that each reader sees every recorded error once.
// Bits 0-11: the error number; bit 12: seen; bits 13-31: the counter.
#include <korva/types.h>

typedef u32 errseq_t;

errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
