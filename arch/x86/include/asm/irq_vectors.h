#pragma once
// The 256 vectors of every CPU.
constexpr unsigned int NR_VECTORS = 256;
constexpr unsigned int FIRST_EXTERNAL_VECTOR = 0x20;
constexpr unsigned int IRQ_MOVE_CLEANUP_VECTOR = FIRST_EXTERNAL_VECTOR;
constexpr unsigned int IA32_SYSCALL_VECTOR = 0x80;
constexpr unsigned int ISA_IRQ_VECTOR_BASE = 0x30;
constexpr unsigned int ISA_IRQ_VECTOR(unsigned int irq) { return ISA_IRQ_VECTOR_BASE + irq; }
constexpr unsigned int LOCAL_TIMER_VECTOR = 0xec;
constexpr unsigned int FIRST_SYSTEM_VECTOR = LOCAL_TIMER_VECTOR;
constexpr unsigned int HYPERV_STIMER0_VECTOR = 0xed;
constexpr unsigned int HYPERV_REENLIGHTENMENT_VECTOR = 0xee;
constexpr unsigned int MANAGED_IRQ_SHUTDOWN_VECTOR = 0xef;
constexpr unsigned int POSTED_INTR_NESTED_VECTOR = 0xf0;
constexpr unsigned int POSTED_INTR_WAKEUP_VECTOR = 0xf1;
constexpr unsigned int POSTED_INTR_VECTOR = 0xf2;
constexpr unsigned int HYPERVISOR_CALLBACK_VECTOR = 0xf3;
constexpr unsigned int DEFERRED_ERROR_VECTOR = 0xf4;
constexpr unsigned int IRQ_WORK_VECTOR = 0xf6;
constexpr unsigned int X86_PLATFORM_IPI_VECTOR = 0xf7;
constexpr unsigned int REBOOT_VECTOR = 0xf8;
constexpr unsigned int THRESHOLD_APIC_VECTOR = 0xf9;
constexpr unsigned int THERMAL_APIC_VECTOR = 0xfa;
constexpr unsigned int CALL_FUNCTION_SINGLE_VECTOR = 0xfb;
constexpr unsigned int CALL_FUNCTION_VECTOR = 0xfc;
constexpr unsigned int RESCHEDULE_VECTOR = 0xfd;
constexpr unsigned int ERROR_APIC_VECTOR = 0xfe;
constexpr unsigned int SPURIOUS_APIC_VECTOR = 0xff;
constexpr unsigned int NR_EXTERNAL_VECTORS = FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR;
