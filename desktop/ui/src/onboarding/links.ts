// What the tour borrows from the AI page built beside it: the configuration write flow. Until it
// lands here the tour offers the copy alone; at merge this name points at the real one.
export const writeClientConfig: ((client: string) => Promise<boolean>) | undefined = undefined;
