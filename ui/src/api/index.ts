// The command client: one member per desktop command the views use, grouped by area in the
// modules of this folder, with the argument keys fixed there.
import { agentsApi } from './agents';
import { appApi } from './app';
import { chatApi } from './chat';
import { connectorApi } from './connector';
import { factsApi } from './facts';
import { filesApi } from './files';
import { graphApi } from './graph';
import { postingsApi } from './postings';
import { syncApi } from './sync';
import { tasksApi } from './tasks';

export { invokeCommand } from './client';
export type * from './agents';
export type * from './app';
export type * from './chat';
export type * from './connector';
export type * from './facts';
export type * from './files';
export type * from './graph';
export type * from './postings';
export type * from './sync';
export type * from './tasks';
export { taskFieldsInput } from './tasks';

export const api = {
  ...appApi,
  ...filesApi,
  ...connectorApi,
  ...agentsApi,
  ...chatApi,
  ...syncApi,
  ...graphApi,
  ...postingsApi,
  ...factsApi,
  ...tasksApi,
};
