#pragma once
// Runs a test's scope under credentials without any capability: an
// override of the running task's subjective credentials.
#include <korva/cred.h>
#include <korva/sched.h>

struct without_capabilities {
	cred *unpriv = prepare_creds();
	const cred *old = nullptr;
	without_capabilities()
	{
		unpriv->cap_effective = CAP_EMPTY_SET;
		unpriv->cap_permitted = CAP_EMPTY_SET;
		old = override_creds(unpriv);
	}
	~without_capabilities()
	{
		revert_creds(old);
		put_cred(unpriv);
	}
};
