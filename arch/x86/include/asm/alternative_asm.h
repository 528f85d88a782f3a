#pragma once
// Alternatives in assembly sources: the same records as the C++ forms in
// alternative.h. The site holds the old instruction padded with 0x90 to the
// longest replacement; with two replacements both records name the same
// site and the later one wins where both features are present.
#ifdef __ASSEMBLER__

.macro ALT_RECORD orig, orig_end, site_end, repl, repl_end, feature
	.long \orig - .
	.long \repl - .
	.word \feature
	.byte \site_end - \orig
	.byte \repl_end - \repl
	.byte \site_end - \orig_end
.endm

.macro ALTERNATIVE oldinstr, newinstr, feature
140:
	\oldinstr
141:
	.skip -(((144f-143f)-(141b-140b)) > 0) * ((144f-143f)-(141b-140b)),0x90
142:
	.pushsection .altinstructions,"a"
	ALT_RECORD 140b, 141b, 142b, 143f, 144f, \feature
	.popsection
	.pushsection .altinstr_replacement,"ax"
143:
	\newinstr
144:
	.popsection
.endm

// The larger of two short lengths, without a branch (gas has no max).
#define __alt_max(a, b) ((a) ^ (((a) ^ (b)) & -(-((a) < (b)))))

.macro ALTERNATIVE_2 oldinstr, newinstr1, feature1, newinstr2, feature2
140:
	\oldinstr
141:
	.skip -((__alt_max(144f-143f, 145f-144f) - (141b-140b)) > 0) * \
		(__alt_max(144f-143f, 145f-144f) - (141b-140b)),0x90
142:
	.pushsection .altinstructions,"a"
	ALT_RECORD 140b, 141b, 142b, 143f, 144f, \feature1
	ALT_RECORD 140b, 141b, 142b, 144f, 145f, \feature2
	.popsection
	.pushsection .altinstr_replacement,"ax"
143:
	\newinstr1
144:
	\newinstr2
145:
	.popsection
.endm

#endif
