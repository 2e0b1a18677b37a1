import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// A busy machine (a full parallel test run) can take well over a second to settle a render: waitFor and the
// find* queries wait up to 10 s before they give up. Passing tests are not slowed down by this.
configure({ asyncUtilTimeout: 10_000 });
