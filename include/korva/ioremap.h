#pragma once
// Which page sizes device-register mappings may use ("nohugeiomap" turns
// the large ones off).
extern bool ioremap_huge_disabled;
extern bool ioremap_pud_capable;
extern bool ioremap_pmd_capable;

void ioremap_huge_init(void);
