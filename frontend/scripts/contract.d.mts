import type { Contract } from "../src/backend/fake/contract_check";

export const TYPES_FILE: string;
export function buildContract(typesFile?: string): Contract;
