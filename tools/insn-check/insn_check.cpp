// Host check of the instruction decoder against binutils: disassembles an
// object with objdump and decodes every instruction it lists, comparing the
// lengths. Any disagreement is a failure; the first few are printed with
// their bytes.
//
//   insn_check <64|32|16> <file> [objdump machine, e.g. i8086]
//
// Exit status: 0 all agree, 1 disagreements, 77 file or objdump missing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int insn_check_length(const unsigned char *buf, int len, int bits);

namespace {

struct listed {
	size_t offset; // into the run's bytes
	size_t len;
	std::string text;
};

struct run {
	unsigned long next_addr = 0;
	unsigned long start_addr = 0;
	std::vector<unsigned char> bytes;
	std::vector<listed> insns;
};

int mode;
unsigned long checked, skipped, mismatches;

// objdump says "(bad)" where it gives up; its idea of the length is then
// arbitrary, so those are not compared.
bool comparable(const std::string &text) { return text.find("(bad)") == std::string::npos; }

void check_run(run &r)
{
	for (const listed &l : r.insns) {
		if (!comparable(l.text)) {
			skipped++;
			continue;
		}
		size_t avail = r.bytes.size() - l.offset;
		// The decoder sees what follows the instruction, as it would in
		// memory, but never more than it may read.
		std::vector<unsigned char> buf(r.bytes.begin() + l.offset,
					       r.bytes.begin() + l.offset + (avail > 15 ? 15 : avail));
		size_t len = insn_check_length(buf.data(), static_cast<int>(buf.size()), mode);
		checked++;
		if (len == l.len)
			continue;
		if (mismatches++ < 20) {
			printf("MISMATCH at %#lx: objdump %zu, decoder %zu:", r.start_addr + l.offset, l.len,
			       len);
			for (size_t i = 0; i < l.len; i++)
				printf(" %02x", r.bytes[l.offset + i]);
			printf("\t%s\n", l.text.c_str());
		}
	}
	r.bytes.clear();
	r.insns.clear();
}

// "  401000:\t48 83 ec 08          \tsub    $0x8,%rsp"
bool parse_line(const char *line, unsigned long *addr, std::vector<unsigned char> *bytes,
		std::string *text)
{
	char *end;
	const char *p = line;
	while (*p == ' ')
		p++;
	*addr = strtoul(p, &end, 16);
	if (end == p || end[0] != ':' || end[1] != '\t')
		return false;
	p = end + 2;
	bytes->clear();
	while (*p && *p != '\t' && *p != '\n') {
		if (*p == ' ') {
			p++;
			continue;
		}
		unsigned long b = strtoul(p, &end, 16);
		if (end != p + 2)
			return false;
		bytes->push_back(static_cast<unsigned char>(b));
		p = end;
	}
	*text = *p == '\t' ? std::string(p + 1) : std::string();
	while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
		text->pop_back();
	return !bytes->empty();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s <64|32|16> <file> [machine]\n", argv[0]);
		return 2;
	}
	mode = atoi(argv[1]);
	const char *file = argv[2];
	FILE *f = fopen(file, "rb");
	if (!f) {
		printf("SKIP: %s not present\n", file);
		return 77;
	}
	fclose(f);

	std::string cmd = "objdump -d -z -w";
	if (argc > 3)
		cmd += std::string(" -m ") + argv[3];
	cmd += std::string(" '") + file + "' 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p) {
		printf("SKIP: cannot run objdump\n");
		return 77;
	}

	run r;
	char line[4096];
	unsigned long addr;
	std::vector<unsigned char> bytes;
	std::string text;
	while (fgets(line, sizeof(line), p)) {
		if (!parse_line(line, &addr, &bytes, &text)) {
			check_run(r); // section or symbol boundary, or skipped bytes
			continue;
		}
		if (r.insns.empty() || addr != r.next_addr) {
			check_run(r);
			r.start_addr = addr;
		}
		if (text.empty() && !r.insns.empty()) {
			// Continuation of the previous instruction's bytes.
			r.insns.back().len += bytes.size();
		} else if (bytes.size() > 1 && bytes[0] == 0x9b && bytes[1] >= 0xd8 && bytes[1] <= 0xdf) {
			// objdump folds FWAIT into the x87 instruction that follows
			// ("finit"); for the processor they are two instructions.
			r.insns.push_back({r.bytes.size(), 1, "fwait"});
			r.insns.push_back({r.bytes.size() + 1, bytes.size() - 1, text});
		} else {
			r.insns.push_back({r.bytes.size(), bytes.size(), text});
		}
		r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
		r.next_addr = addr + bytes.size();
	}
	check_run(r);
	int status = pclose(p);
	if (status != 0 || checked == 0) {
		printf("SKIP: objdump failed on %s\n", file);
		return 77;
	}
	printf("%s: %lu instructions checked, %lu skipped, %lu mismatches\n", file, checked, skipped,
	       mismatches);
	return mismatches ? 1 : 0;
}
