// Table-driven decoder of one x86 instruction. Every read is checked against
// end_kaddr first: the buffer may end anywhere (a user page boundary, a
// short copy) and a stage that runs out of bytes simply stays incomplete.
#include <asm/inat.h>
#include <asm/insn.h>

namespace {

bool has_bytes(const insn *insn, int n, int ahead = 0)
{
	return insn->end_kaddr - insn->next_byte >= static_cast<long>(ahead) + n;
}

// Reads a little-endian value of type T at next_byte + ahead; false when
// the bytes are not all inside the buffer.
template <typename T> bool peek(const insn *insn, T *out, int ahead = 0)
{
	if (!has_bytes(insn, sizeof(T), ahead))
		return false;
	u64 v = 0;
	for (unsigned i = 0; i < sizeof(T); i++)
		v |= static_cast<u64>(insn->next_byte[ahead + i]) << (8 * i);
	*out = static_cast<T>(v);
	return true;
}

template <typename T> bool get_next(insn *insn, T *out)
{
	if (!peek(insn, out))
		return false;
	insn->next_byte += sizeof(T);
	return true;
}

// Reads a signed field of nbytes (1, 2 or 4) into f, sign-extended.
bool get_field(insn *insn, insn_field *f, int nbytes)
{
	switch (nbytes) {
	case 1: {
		s8 v;
		if (!get_next(insn, &v))
			return false;
		f->value = v;
		break;
	}
	case 2: {
		s16 v;
		if (!get_next(insn, &v))
			return false;
		f->value = v;
		break;
	}
	case 4: {
		s32 v;
		if (!get_next(insn, &v))
			return false;
		f->value = v;
		break;
	}
	default:
		return false;
	}
	f->nbytes = static_cast<unsigned char>(nbytes);
	return true;
}

} // namespace

void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	// Nothing longer than 15 bytes is an instruction, so no more is read.
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;
	*insn = {};
	insn->kaddr = static_cast<const insn_byte_t *>(kaddr);
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

void insn_get_prefixes(insn *insn)
{
	insn_field *prefixes = &insn->prefixes;
	insn_byte_t b, lb = 0;
	int nb = 0;

	if (prefixes->got)
		return;

	if (!peek(insn, &b))
		return;
	insn_attr_t attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		bool seen = false;
		for (int i = 0; i < nb; i++)
			if (prefixes->bytes[i] == b)
				seen = true;
		if (!seen) {
			// A fifth distinct prefix makes the encoding invalid; it is
			// then taken as the opcode.
			if (nb == 4)
				break;
			prefixes->bytes[nb++] = b;
			if (inat_is_address_size_prefix(attr))
				insn->addr_bytes ^= insn->x86_64 ? 12 : 6;
			else if (inat_is_operand_size_prefix(attr))
				insn->opnd_bytes ^= 6;
		}
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
		if (!peek(insn, &b))
			return;
		attr = inat_get_opcode_attribute(b);
	}
	// Slot 3 always holds the last prefix: it selects table variants.
	if (lb && lb != prefixes->bytes[3]) {
		if (prefixes->bytes[3]) {
			insn_byte_t old = prefixes->bytes[3];
			for (int i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					prefixes->bytes[i] = old;
		}
		prefixes->bytes[3] = lb;
	}

	if (insn->x86_64) {
		if (inat_is_rex_prefix(attr)) {
			insn->rex_prefix.value = b;
			insn->rex_prefix.nbytes = 1;
			insn->next_byte++;
			if (X86_REX_W(b))
				insn->opnd_bytes = 8;
		}
	}
	insn->rex_prefix.got = 1;

	if (!peek(insn, &b))
		return;
	attr = inat_get_opcode_attribute(b);
	if (inat_is_vex_prefix(attr)) {
		insn_byte_t b2;
		if (!peek(insn, &b2, 1))
			return;
		// Outside 64-bit code these bytes are LES, LDS and BOUND unless
		// the next byte looks like a register-form ModRM.
		if (insn->x86_64 || X86_MODRM_MOD(b2) == 3) {
			insn_field *vex = &insn->vex_prefix;
			insn_byte_t b3;
			if (inat_is_evex_prefix(attr)) {
				insn_byte_t b4;
				if (!peek(insn, &b3, 2) || !peek(insn, &b4, 3))
					return;
				vex->bytes[0] = b;
				vex->bytes[1] = b2;
				vex->bytes[2] = b3;
				vex->bytes[3] = b4;
				vex->nbytes = 4;
				if (insn->x86_64 && X86_VEX_W(b3))
					insn->opnd_bytes = 8;
			} else if (inat_is_vex3_prefix(attr)) {
				if (!peek(insn, &b3, 2))
					return;
				vex->bytes[0] = b;
				vex->bytes[1] = b2;
				vex->bytes[2] = b3;
				vex->nbytes = 3;
				if (insn->x86_64 && X86_VEX_W(b3))
					insn->opnd_bytes = 8;
			} else {
				vex->bytes[0] = b;
				vex->bytes[1] = b2;
				vex->bytes[2] = b2 & 0x7f;
				vex->nbytes = 2;
			}
			insn->next_byte += vex->nbytes;
		}
	}
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
}

void insn_get_opcode(insn *insn)
{
	insn_field *opcode = &insn->opcode;
	insn_byte_t op;

	if (opcode->got)
		return;
	if (!insn->prefixes.got) {
		insn_get_prefixes(insn);
		if (!insn->prefixes.got)
			return;
	}

	if (!get_next(insn, &op))
		return;
	opcode->bytes[0] = op;
	opcode->nbytes = 1;

	if (insn_is_avx(insn)) {
		// Exactly one opcode byte follows a VEX or EVEX prefix.
		insn->attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn), insn_vex_p_bits(insn));
		if ((inat_must_evex(insn->attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr)))
			insn->attr = 0;
		opcode->got = 1;
		return;
	}

	insn->attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(insn->attr)) {
		if (!get_next(insn, &op))
			return;
		opcode->bytes[opcode->nbytes++] = op;
		insn->attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), insn->attr);
	}
	if (inat_must_vex(insn->attr))
		insn->attr = 0;
	opcode->got = 1;
}

// An instruction whose operands default to 64 bits still takes 16-bit ones
// from the operand-size prefix (push $imm16 is 66 68 iw, four bytes) unless
// REX.W asks for 64. Near branches are left 64-bit: Intel's processors ignore
// the prefix there (AMD's do not; compilers never emit it).
static bool keeps_16bit_operand(const insn *insn)
{
	if (insn->opnd_bytes != 2)
		return false;
	insn_byte_t op0 = insn->opcode.bytes[0];
	bool near_branch = op0 == 0xe8 || op0 == 0xe9 || op0 == 0xeb ||
			   (op0 == 0x0f && (insn->opcode.bytes[1] & 0xf0) == 0x80);
	return !near_branch;
}

void insn_get_modrm(insn *insn)
{
	insn_field *modrm = &insn->modrm;

	if (modrm->got)
		return;
	if (!insn->opcode.got) {
		insn_get_opcode(insn);
		if (!insn->opcode.got)
			return;
	}

	if (inat_has_modrm(insn->attr)) {
		insn_byte_t mod;
		if (!get_next(insn, &mod))
			return;
		modrm->value = mod;
		modrm->nbytes = 1;
		if (inat_is_group(insn->attr)) {
			insn->attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn), insn->attr);
			if (insn_is_avx(insn) && !inat_accept_vex(insn->attr))
				insn->attr = 0;
		}
	}
	if (insn->x86_64 && inat_is_force64(insn->attr) && !keeps_16bit_operand(insn))
		insn->opnd_bytes = 8;
	modrm->got = 1;
}

int insn_rip_relative(insn *insn)
{
	if (!insn->x86_64)
		return 0;
	if (!insn->modrm.got)
		insn_get_modrm(insn);
	return insn->modrm.nbytes && (insn->modrm.value & 0xc7) == 0x05;
}

void insn_get_sib(insn *insn)
{
	if (insn->sib.got)
		return;
	if (!insn->modrm.got) {
		insn_get_modrm(insn);
		if (!insn->modrm.got)
			return;
	}
	if (insn->modrm.nbytes) {
		insn_value_t modrm = insn->modrm.value;
		if (insn->addr_bytes != 2 && X86_MODRM_MOD(modrm) != 3 && X86_MODRM_RM(modrm) == 4) {
			insn_byte_t sib;
			if (!get_next(insn, &sib))
				return;
			insn->sib.value = sib;
			insn->sib.nbytes = 1;
		}
	}
	insn->sib.got = 1;
}

void insn_get_displacement(insn *insn)
{
	if (insn->displacement.got)
		return;
	if (!insn->sib.got) {
		insn_get_sib(insn);
		if (!insn->sib.got)
			return;
	}
	if (insn->modrm.nbytes) {
		int mod = X86_MODRM_MOD(insn->modrm.value);
		int rm = X86_MODRM_RM(insn->modrm.value);
		int base = X86_SIB_BASE(insn->sib.value);
		int size = 0;

		if (mod == 1)
			size = 1;
		else if (insn->addr_bytes == 2) {
			if (mod == 2 || (mod == 0 && rm == 6))
				size = 2;
		} else if (mod == 2 || (mod == 0 && rm == 5) ||
			   (mod == 0 && insn->sib.nbytes && base == 5)) {
			size = 4;
		}
		if (size && !get_field(insn, &insn->displacement, size))
			return;
	}
	insn->displacement.got = 1;
}

namespace {

bool get_moffset(insn *insn)
{
	switch (insn->addr_bytes) {
	case 2:
	case 4:
		return get_field(insn, &insn->moffset1, insn->addr_bytes);
	case 8:
		return get_field(insn, &insn->moffset1, 4) && get_field(insn, &insn->moffset2, 4);
	default:
		return false;
	}
}

// Operand sized, at most 32 bits.
bool get_immv32(insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2:
		return get_field(insn, &insn->immediate, 2);
	case 4:
	case 8:
		return get_field(insn, &insn->immediate, 4);
	default:
		return false;
	}
}

// Operand sized; 64 bits come as two halves.
bool get_immv(insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2:
	case 4:
		return get_field(insn, &insn->immediate1, insn->opnd_bytes);
	case 8:
		return get_field(insn, &insn->immediate1, 4) && get_field(insn, &insn->immediate2, 4);
	default:
		return false;
	}
}

// Far pointer: an offset of operand size, then a 16-bit selector.
bool get_immptr(insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2:
	case 4:
		if (!get_field(insn, &insn->immediate1, insn->opnd_bytes))
			return false;
		break;
	default:
		return false; // no 64-bit far pointers
	}
	u16 sel;
	if (!get_next(insn, &sel))
		return false;
	insn->immediate2.value = sel;
	insn->immediate2.nbytes = 2;
	return true;
}

} // namespace

void insn_get_immediate(insn *insn)
{
	if (insn->immediate.got)
		return;
	if (!insn->displacement.got) {
		insn_get_displacement(insn);
		if (!insn->displacement.got)
			return;
	}

	if (inat_has_moffset(insn->attr)) {
		if (!get_moffset(insn))
			return;
		insn->immediate.got = 1;
		return;
	}

	if (inat_has_immediate(insn->attr)) {
		bool ok;
		switch (inat_immediate_size(insn->attr)) {
		case INAT_IMM_BYTE:
			ok = get_field(insn, &insn->immediate, 1);
			break;
		case INAT_IMM_WORD:
			ok = get_field(insn, &insn->immediate, 2);
			break;
		case INAT_IMM_DWORD:
			ok = get_field(insn, &insn->immediate, 4);
			break;
		case INAT_IMM_QWORD:
			ok = get_field(insn, &insn->immediate1, 4) && get_field(insn, &insn->immediate2, 4);
			break;
		case INAT_IMM_PTR:
			ok = get_immptr(insn);
			break;
		case INAT_IMM_VWORD32:
			ok = get_immv32(insn);
			break;
		case INAT_IMM_VWORD:
			ok = get_immv(insn);
			break;
		default:
			ok = false;
			break;
		}
		if (!ok)
			return;
		if (inat_has_second_immediate(insn->attr) && !get_field(insn, &insn->immediate2, 1))
			return;
	}
	insn->immediate.got = 1;
}

void insn_get_length(insn *insn)
{
	if (insn->length)
		return;
	if (!insn->immediate.got) {
		insn_get_immediate(insn);
		if (!insn->immediate.got)
			return;
	}
	insn->length = static_cast<unsigned char>(insn->next_byte - insn->kaddr);
}
